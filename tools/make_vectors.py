"""Writes docs/canonical-vectors.json: test vectors of the typed canonical form
for implementations in other languages (docs/canonical-form.md).

    .venv/bin/python tools/make_vectors.py           # rewrite the file (after make build)
    .venv/bin/python tools/make_vectors.py --check   # exit 1 if the file is out of date

Each vector gives the Python value twice, as its repr and as a typed JSON
description that any JSON reader can decode, then the form and its SHA-256.
The forms come from the package's pure-Python implementation; the tests check
every vector against the native module and the test model as well.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import struct
import sys
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parents[1]
OUTPUT = ROOT / "docs" / "canonical-vectors.json"
sys.path.insert(0, str(ROOT))

from kelvaroth.drummelin.qez import _pure  # noqa: E402


def nest(levels: int, inner: object) -> object:
    for _ in range(levels):
        inner = [inner]
    return inner


SHARED = [1, "x"]

# (name, value): every kind, each edge of the float text, each row of the
# escape table, the key order (lone surrogates, a surrogate pair written as two
# code points against the one character it stands for, U+2028, U+2029 and
# U+FEFF among other keys), and the nesting and sharing rules.
VECTORS: list[tuple[str, object]] = [
    ("none", None),
    ("true", True),
    ("false", False),
    ("int zero", 0),
    ("int negative", -42),
    ("int 2**64", 2**64),
    ("int -(2**64)", -(2**64)),
    ("int 10**40", 10**40),
    ("float one", 1.0),
    ("float 0.1", 0.1),
    ("float -2.75", -2.75),
    ("float 0.5", 0.5),
    ("float 1e16", 1e16),
    ("float zero", 0.0),
    ("float negative zero", -0.0),
    ("float smallest subnormal", 5e-324),
    ("float negative subnormal", -5e-324),
    ("float largest subnormal", 2.225073858507201e-308),
    ("float smallest normal", 2.2250738585072014e-308),
    ("float largest", 1.7976931348623157e308),
    ("float most negative", -1.7976931348623157e308),
    ("str empty", ""),
    ("str ascii", "hello, world / ~"),
    ("str quote and backslash", 'a"b\\c'),
    ("str short escapes", "\b\t\n\f\r"),
    ("str other controls", "\x00\x01\x1f"),
    ("str delete", "\x7f"),
    ("str latin-1", "caf\u00e9 \u00ff"),
    ("str bmp", "\u20ac\u4e2d\uffff"),
    ("str astral", "\U0001f600\U00010000\U0010ffff"),
    ("str lone surrogates", "\ud800 \udfff"),
    ("str surrogates out of order", "\udc00\ud800"),
    ("str surrogate pair as two code points", "\ud83d\ude00"),
    ("str astral character alone", "\U0001f600"),
    ("str line and paragraph separators", "a\u2028b\u2029c"),
    ("str byte order mark", "\ufeffabc\ufeff"),
    ("bytes empty", b""),
    ("bytes some", b"\x00\xffAZ"),
    ("bytes every value", bytes(range(256))),
    ("tuple empty", ()),
    ("list empty", []),
    ("dict empty", {}),
    ("tuple one", (1,)),
    ("list one", [1]),
    ("list of kinds that compare equal", [1, 1.0, True]),
    ("tuple nested", (None, (True,))),
    ("dict two keys", {"b": 1, "a": None}),
    ("dict mixed", {"a": [1, 2.5], "b": (None, b"\x00\xff")}),
    ("dict key order", dict.fromkeys(["b", "a", "B", "", "ab", "\u00e9", "\U0001f600", "\uffff"], 0)),
    ("dict key quote before hash", {"#": 1, '"': 2}),
    ("dict keys lone surrogates", dict.fromkeys(["\ue000", "\udfff", "\udc00", "\udbff", "\ud800", "\ud7ff"], 0)),
    ("dict key lone high surrogate, pair, astral", {"\U0001f600": 0, "\ud83d\ude00": 1, "\ud83d": 2}),
    ("dict key surrogate pair alone", {"\ud83d\ude00": 0}),
    ("dict key astral alone", {"\U0001f600": 0}),
    ("dict key surrogate pair before U+FFFF", {"\uffff": 0, "\ud83d\ude00": 1}),
    ("dict key astral after U+FFFF", {"\U0001f600": 0, "\uffff": 1}),
    (
        "dict keys separators and byte order mark",
        dict.fromkeys(["\U0001f600", "\ufeff", "\ud800", "\u2029", "z", "\u2028", "\u2027"], "\u2028\u2029\ufeff"),
    ),
    ("dict key byte order mark and prefix", {"\ufeffa": 0, "\ufeff": 1, "a": 2}),
    ("dict in dict", {"outer": {"inner": {}}}),
    ("shared list written twice", [SHARED, SHARED]),
    ("nested 40 lists", nest(40, 0)),
    ("list of 300 ints", list(range(300))),
]


ABOUT = (
    "Test vectors of the typed canonical form (canonical-form.md, which also defines 'value'). "
    "Made by tools/make_vectors.py; do not edit by hand."
)


def describe(value: Any) -> Any:
    """The typed JSON description of a value (docs/canonical-form.md)."""
    kind = type(value)
    if value is None:
        return {"none": None}
    if kind is bool:
        return {"bool": value}
    if kind is int:
        return {"int": str(value)}
    if kind is float:
        return {"float": struct.pack(">d", value).hex()}
    if kind is str:
        return {"str": [ord(char) for char in value]}
    if kind is bytes:
        return {"bytes": value.hex()}
    if kind is tuple or kind is list:
        return {kind.__name__: [describe(item) for item in value]}
    if kind is dict:
        return {"dict": [[describe(key)["str"], describe(item)] for key, item in value.items()]}
    raise TypeError(f"no description for {kind.__name__}")


def form(value: object) -> bytes:
    _pure.check(value)
    blocks: list[bytes] = []
    _pure._feed(value, blocks.append)
    return b"".join(blocks)


def render() -> str:
    lines = []
    for name, value in VECTORS:
        data = form(value)
        entry = {
            "name": name,
            "python": repr(value),
            "value": describe(value),
            "form": data.decode("ascii"),
            "sha256": hashlib.sha256(data).hexdigest(),
        }
        lines.append(json.dumps(entry, separators=(", ", ": ")))
    about = json.dumps(ABOUT)
    return '{\n"about": ' + about + ',\n"vectors": [\n' + ",\n".join(lines) + "\n]\n}\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="exit 1 if the file is out of date")
    args = parser.parse_args()
    text = render()
    if args.check:
        current = OUTPUT.read_text() if OUTPUT.exists() else ""
        if current != text:
            print(
                f"{OUTPUT.relative_to(ROOT)} is out of date: run .venv/bin/python tools/make_vectors.py",
                file=sys.stderr,
            )
            return 1
        return 0
    OUTPUT.parent.mkdir(exist_ok=True)
    OUTPUT.write_text(text)
    print(f"wrote {len(VECTORS)} vectors to {OUTPUT.relative_to(ROOT)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
