"""qezsum: the digest (or the canonical form) of each JSON document named.

Reads each FILE, or standard input when there is none or the name is `-`,
parses it as JSON and prints `<hexdigest>  <name>`, one line per input, as
sha256sum does for bytes. With --lines each line of the input is a document of
its own and is printed as `<hexdigest>  <name>:<line number>`; blank lines are
skipped. An input that fails is reported on standard error and the rest go
on; the exit status is 1 if any failed, 2 for a usage error.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from collections.abc import Iterator
from typing import BinaryIO, Callable

from . import canonical_form, hexdigest

PROG = "qezsum"


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Print the typed SHA-256 digest of each JSON document: the digest of its"
        " canonical form, the same for equal values however the JSON is laid out.",
        epilog="Exit status: 0 if every input was read and digested, 1 if some failed, 2 for a usage error.",
    )
    parser.add_argument("files", nargs="*", metavar="FILE", help="a JSON file; standard input if none or -")
    parser.add_argument(
        "--lines", action="store_true", help="read each input as JSON lines: one document a line, one result a line"
    )
    parser.add_argument("--form", action="store_true", help="print the canonical form instead of the digest")
    return parser


def _documents(data: bytes, lines: bool) -> Iterator[tuple[int | None, bytes]]:
    """(line number or None, text of one document) for each document in the input."""
    if not lines:
        yield None, data
        return
    for number, line in enumerate(data.split(b"\n"), 1):
        if line.strip():
            yield number, line


class _Failure(Exception):
    """An input that cannot be digested: the message, and the line it is on when known."""

    def __init__(self, message: str, line: int | None = None) -> None:
        super().__init__(message)
        self.line = line


def _parse(text: bytes) -> object:
    """The value of one JSON document."""
    try:
        return json.loads(text)
    except json.JSONDecodeError as exc:
        raise _Failure("invalid JSON: %s (column %d)" % (exc.msg, exc.colno), exc.lineno) from None
    except UnicodeDecodeError as exc:  # json.loads reads UTF-8, -16 or -32
        raise _Failure("invalid JSON: %s" % exc) from None
    except RecursionError:
        raise _Failure("invalid JSON: nested too deeply for the JSON parser") from None


def _read(name: str, stdin: BinaryIO) -> bytes:
    if name == "-":
        return stdin.read()
    with open(name, "rb") as source:
        return source.read()


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    render: Callable[[object], bytes] = (
        canonical_form if args.form else (lambda value: hexdigest(value).encode("ascii"))
    )
    out = sys.stdout.buffer
    status = 0

    def fail(where: str, message: str) -> None:
        nonlocal status
        status = 1
        out.flush()  # the error comes after the results before it
        print("%s: %s: %s" % (PROG, where, message), file=sys.stderr, flush=True)

    for name in args.files or ["-"]:
        try:
            data = _read(name, sys.stdin.buffer)
        except OSError as exc:
            fail(name, exc.strerror or str(exc))
            continue
        for number, text in _documents(data, args.lines):
            where = name if number is None else "%s:%d" % (name, number)
            try:
                value = _parse(text)
                result = render(value)
            except _Failure as exc:
                if number is None and exc.line is not None:
                    where = "%s:%d" % (name, exc.line)
                fail(where, str(exc))
                continue
            # A value the form cannot hold: json reads NaN, Infinity and 1e400 as
            # floats; or an int past the interpreter's int-to-str limit.
            except ValueError as exc:
                fail(where, str(exc))
                continue
            out.write(result + b"  " + os.fsencode(where) + b"\n")
    out.flush()
    return status
