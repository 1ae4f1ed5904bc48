"""docs/canonical-vectors.json: what its script writes today, and right for
the native module, the pure-Python path and the test model alike."""

import ast
import hashlib
import importlib.util
import json
import re

import pytest

import kelvaroth.drummelin.qez as qez
import kelvaroth.drummelin.qez._primitive_walk as _pw
import model
from kelvaroth.drummelin.qez import _pure
from support import ROOT
from vectors import VECTORS, VECTORS_FILE, decode


def test_file_is_what_the_script_writes():
    spec = importlib.util.spec_from_file_location("make_vectors", ROOT / "tools" / "make_vectors.py")
    script = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(script)
    assert VECTORS_FILE.read_text() == script.render(), "run .venv/bin/python tools/make_vectors.py"


def texts_and_keys(value):
    """("str", text) for every text in a value and ("key", key) for every dict key."""
    stack = [value]
    while stack:
        item = stack.pop()
        if type(item) is str:
            yield "str", item
        elif type(item) is dict:
            for key, child in item.items():
                yield "key", key
                stack.append(child)
        elif type(item) in (list, tuple):
            stack.extend(item)


def pair_as_two_code_points(text):
    return any("\ud800" <= a <= "\udbff" and "\udc00" <= b <= "\udfff" for a, b in zip(text, text[1:]))


def lone_surrogate(text, low, high):
    """A surrogate between `low` and `high` that is not half of a pair in `text`."""
    for index, char in enumerate(text):
        if low <= char <= high:
            before = text[index - 1] if index else ""
            after = text[index + 1] if index + 1 < len(text) else ""
            if not ("\ud800" <= char <= "\udbff" and "\udc00" <= after <= "\udfff") and not (
                "\udc00" <= char <= "\udfff" and "\ud800" <= before <= "\udbff"
            ):
                return True
    return False


def holds(char):
    return lambda text: char in text


def astral(text):
    return any(char > "\uffff" for char in text)


def lone_high(text):
    return lone_surrogate(text, "\ud800", "\udbff")


def lone_low(text):
    return lone_surrogate(text, "\udc00", "\udfff")


# What the vectors must hold somewhere, in a text ("str") or in a dict key
# ("key"): each row of the escape table and each case that canonical-form.md
# warns a port about.
ESCAPED = ['"', "\\", "\b", "\t", "\n", "\f", "\r", "\x00", "\x1f", "\x7f", "\u2028", "\u2029", "\ufeff"]
COVERAGE = (
    [("str", f"U+{ord(char):04X}", holds(char)) for char in [*ESCAPED, "/"]]
    + [("key", f"U+{ord(char):04X}", holds(char)) for char in ['"', "\u2028", "\u2029", "\ufeff"]]
    + [
        (place, what, found)
        for place in ("str", "key")
        for what, found in [
            ("an astral character", astral),
            ("a lone high surrogate", lone_high),
            ("a lone low surrogate", lone_low),
            ("a surrogate pair as two code points", pair_as_two_code_points),
        ]
    ]
)


@pytest.mark.parametrize(("where", "what", "found"), COVERAGE, ids=[f"{row[0]}: {row[1]}" for row in COVERAGE])
def test_vectors_cover(where, what, found):
    assert any(
        place == where and found(text) for vector in VECTORS for place, text in texts_and_keys(decode(vector["value"]))
    ), f"no vector has {what} in a {where}"


# Pairs of vectors and whether canonical-form.md says their forms are the same.
SAME_OR_NOT = [
    ("dict key surrogate pair alone", "dict key astral alone", True),  # each key is written \ud83d\ude00
    ("dict key surrogate pair before U+FFFF", "dict key astral after U+FFFF", False),  # the keys sort apart
    ("str surrogate pair as two code points", "str astral character alone", True),
    ("list one", "tuple one", False),
]


@pytest.mark.parametrize(("first", "second", "same"), SAME_OR_NOT, ids=[f"{row[0]} / {row[1]}" for row in SAME_OR_NOT])
def test_same_form_or_not(first, second, same):
    by_name = {vector["name"]: vector for vector in VECTORS}
    one, other = by_name[first], by_name[second]
    assert (one["form"] == other["form"]) is same
    assert (one["sha256"] == other["sha256"]) is same


def test_two_keys_written_alike_keep_their_own_entries():
    """A dict with a surrogate pair as two code points and the character it
    stands for as keys: two entries with the same key text, the pair first."""
    [vector] = [vector for vector in VECTORS if vector["name"] == "dict key lone high surrogate, pair, astral"]
    value = decode(vector["value"])
    assert len(value) == 3
    entries = json.loads(vector["form"])[1]
    assert [key for key, _ in entries] == ["\ud83d", "\U0001f600", "\U0001f600"]  # json reads the pair as one
    assert [item for _, item in entries] == [["int", value[key]] for key in ("\ud83d", "\ud83d\ude00", "\U0001f600")]


STRING = re.compile(r'"(?:[^"\\]|\\.)*"')
ESCAPE = re.compile(r'\\(?:[bfnrt"\\]|u[0-9a-f]{4})')


@pytest.mark.parametrize("vector", VECTORS, ids=[vector["name"] for vector in VECTORS])
def test_form_keeps_the_stated_rules(vector):
    """Printable ASCII only; no whitespace, object or colon outside strings;
    only JSON's short escapes and lower-case \\uXXXX inside them."""
    form = vector["form"]
    assert all(" " <= char <= "~" for char in form)
    outside = STRING.sub("", form)
    assert not set(outside) & set(" \t\n\r{}:"), outside
    for string in STRING.findall(form):
        assert ESCAPE.sub("", string[1:-1]).find("\\") == -1, string
    json.loads(form)


CODE = re.compile(r"`([^`]+)`")


def example_rows(path, header):
    """(value source, shown text) for each row of the tables under `header`
    in a Markdown file: the first code span of the first two cells."""
    rows, inside = [], False
    for line in (ROOT / path).read_text().splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")] if line.startswith("|") else None
        if cells is None:
            inside = False
        elif cells[:2] == list(header):
            inside = True
        elif inside and not set(cells[0]) <= set("-: "):
            rows.append((path, CODE.search(cells[0]).group(1), CODE.search(cells[1]).group(1)))
    return rows


FORM_EXAMPLES = [
    *example_rows("README.md", ("value", "canonical form")),
    *example_rows("docs/canonical-form.md", ("Python value", "form")),
]
FLOAT_EXAMPLES = example_rows("docs/canonical-form.md", ("float", "text"))


def test_docs_have_examples():
    assert len(FORM_EXAMPLES) >= 15 and len(FLOAT_EXAMPLES) >= 10


@pytest.mark.parametrize(
    ("path", "source", "shown"), FORM_EXAMPLES, ids=[f"{row[0]}: {row[1]}" for row in FORM_EXAMPLES]
)
def test_doc_example_form(path, source, shown):
    assert model.canonical_form(ast.literal_eval(source)).decode("ascii") == shown


@pytest.mark.parametrize(("path", "source", "shown"), FLOAT_EXAMPLES, ids=[row[1] for row in FLOAT_EXAMPLES])
def test_doc_example_float(path, source, shown):
    value = float(source)
    assert value.hex() == shown
    assert model.canonical_form(value).decode("ascii") == f'["float64","{shown}"]'


@pytest.mark.parametrize("vector", VECTORS, ids=[vector["name"] for vector in VECTORS])
def test_vector(vector):
    value = decode(vector["value"])
    assert repr(value) == vector["python"]
    form, sha = vector["form"].encode("ascii"), vector["sha256"]
    assert hashlib.sha256(form).hexdigest() == sha
    assert model.canonical_form(value) == form
    assert _pure.hexdigest(value) == sha
    native = _pw.whole_body_digest(value)
    if model.shape_accepts(value):
        assert native == sha
    else:  # deeper than the native functions go
        assert native is _pw.FALLBACK
    assert qez.hexdigest(value) == qez.hexdigest(ast.literal_eval(vector["python"])) == sha
    assert qez.digest(value) == bytes.fromhex(sha)
    assert qez.canonical_form(value) == form
