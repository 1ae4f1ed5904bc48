"""The command line, `python -m kelvaroth.drummelin.qez` (installed as
qezsum): what it prints for each input, what it reports on standard error and
its exit status, run in a child interpreter as a user would run it. The
expected digests and forms come from the test model, not from the module."""

import hashlib
import os
import shutil
import subprocess
import sys
from dataclasses import dataclass, field

import pytest

import model
from support import run_module

MODULE = "kelvaroth.drummelin.qez"


def form(value) -> str:
    return model.canonical_form(value).decode("ascii")


def sha(value) -> str:
    return hashlib.sha256(model.canonical_form(value)).hexdigest()


@dataclass
class Case:
    args: list
    out: list  # the lines expected on standard output, in order
    err: list = field(default_factory=list)  # the lines expected on standard error, in order
    status: int = 0
    stdin: str = ""


# The files each case may name, in the directory the command runs in.
FILES = {
    "data.json": '{"b": [1, 2.5, "x"], "a": null}\n',
    "same.json": '{\n  "a": null,\n  "b": [1,\n        2.5, "x"]\n}',  # another layout, another key order
    "float.json": "1.0",
    "nan.json": '{"a": [1, NaN]}',
    "bad.json": '{\n  "a": 1,\n  "b": ,\n}',
    "rows.jsonl": '{"n": 1}\n\n[true, "\\u00e9"]\n{"x": Infinity}\n{oops\n"last"',
    "deep.json": "[" * 100_000 + "]" * 100_000,
}
DATA = {"b": [1, 2.5, "x"], "a": None}

CASES = {
    "one file": Case(["data.json"], [f"{sha(DATA)}  data.json"]),
    "equal values, any layout": Case(
        ["data.json", "same.json"], [f"{sha(DATA)}  data.json", f"{sha(DATA)}  same.json"]
    ),
    "a float is not an int": Case(["float.json"], [f"{sha(1.0)}  float.json"]),
    "standard input when no file is named": Case([], [f"{sha([1])}  -"], stdin="[1]"),
    "standard input as -": Case(["float.json", "-"], [f"{sha(1.0)}  float.json", f"{sha('s')}  -"], stdin='"s"'),
    "canonical form": Case(["--form", "data.json"], [f"{form(DATA)}  data.json"]),
    "NaN is named with its place, the rest go on": Case(
        ["nan.json", "data.json"], [f"{sha(DATA)}  data.json"], ["qezsum: nan.json: value['a'][1]: float nan"], status=1
    ),
    "invalid JSON is named with its line": Case(
        ["bad.json"], [], ["qezsum: bad.json:3: invalid JSON: Expecting value (column 8)"], status=1
    ),
    "a missing file": Case(
        ["missing.json", "float.json"],
        [f"{sha(1.0)}  float.json"],
        ["qezsum: missing.json: No such file or directory"],
        status=1,
    ),
    "a directory": Case(["."], [], ["qezsum: .: Is a directory"], status=1),
    "nesting past the JSON parser": Case(
        ["deep.json"], [], ["qezsum: deep.json: invalid JSON: nested too deeply for the JSON parser"], status=1
    ),
    "JSON lines: one result a line, blank lines skipped": Case(
        ["--lines", "rows.jsonl"],
        [f"{sha({'n': 1})}  rows.jsonl:1", f"{sha([True, 'é'])}  rows.jsonl:3", f"{sha('last')}  rows.jsonl:6"],
        [
            "qezsum: rows.jsonl:4: value['x']: float inf",
            "qezsum: rows.jsonl:5: invalid JSON: Expecting property name enclosed in double quotes (column 2)",
        ],
        status=1,
    ),
    "JSON lines from standard input, as forms": Case(
        ["--lines", "--form"], [f"{form(1)}  -:1", f"{form([])}  -:2"], stdin="1\n[]\n"
    ),
    "an unknown option is a usage error": Case(
        ["--bogus", "data.json"],
        [],
        ["usage: qezsum [-h] [--lines] [--form] [FILE ...]", "qezsum: error: unrecognized arguments: --bogus"],
        status=2,
    ),
}


@pytest.fixture
def files(tmp_path):
    for name, text in FILES.items():
        (tmp_path / name).write_text(text, encoding="utf-8")
    return tmp_path


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_command_line(files, case):
    proc = run_module(MODULE, *case.args, cwd=files, stdin=case.stdin)
    assert (proc.stdout.splitlines(), proc.stderr.splitlines(), proc.returncode) == (case.out, case.err, case.status)


def test_help_says_what_the_command_does():
    proc = run_module(MODULE, "--help")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("usage: qezsum ")
    for words in ("digest of each JSON document", "--lines", "--form", "Exit status"):
        assert words in proc.stdout


def test_installed_command(files):
    """The console script pip writes beside the interpreter (present when the
    package is installed rather than built in place)."""
    command = shutil.which("qezsum", path=os.path.dirname(sys.executable))
    if command is None:
        pytest.skip("qezsum is not installed beside this interpreter (an in-place build)")
    proc = subprocess.run([command, "data.json"], cwd=files, capture_output=True, text=True, timeout=60)
    assert (proc.stdout, proc.stderr, proc.returncode) == (f"{sha(DATA)}  data.json\n", "", 0)
