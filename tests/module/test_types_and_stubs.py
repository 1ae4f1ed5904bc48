"""The stubs and the public package's types, checked with the tools a user's
type checker would be: stubtest against the built module, pyright's
completeness report on the public package, and the `result is FALLBACK`
narrowing that callers of the native module rely on."""

import importlib.util
import json
import subprocess
import sys
import textwrap

import pytest

from support import ROOT, run_module, under_sanitizer

pytestmark = pytest.mark.skipif(
    under_sanitizer(), reason="the types do not depend on the build; the ordinary run checks them"
)


def needs(module: str) -> None:
    if importlib.util.find_spec(module) is None:
        pytest.skip(f"{module} is not installed (make type-tools, requirements/types.txt)")


def run(module: str, *args: str) -> subprocess.CompletedProcess:
    return run_module(module, *args, env={"MYPYPATH": str(ROOT)})


def pyright(*args: str) -> dict:
    needs("basedpyright")
    proc = run("basedpyright", "--pythonpath", sys.executable, "--outputjson", *args)
    return json.loads(proc.stdout)


def test_stubs_match_the_runtime():
    needs("mypy")
    proc = run("mypy.stubtest", "kelvaroth.drummelin.qez", "--allowlist", "tools/stubtest-allowlist.txt")
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_every_public_symbol_has_a_known_type():
    report = pyright("--verifytypes", "kelvaroth.drummelin.qez")["typeCompleteness"]
    exported = {s["name"]: s["isTypeKnown"] for s in report["symbols"] if s["isExported"]}
    names = {
        "PrimitiveError",
        "PrimitiveTypeError",
        "PrimitiveValueError",
        "canonical_form",
        "copy",
        "digest",
        "get_num_threads",
        "hexdigest",
        "independent_copy",
        "set_num_threads",
    }  # copy: the deprecated alias, still typed for its callers
    assert exported == {f"kelvaroth.drummelin.qez.{name}": True for name in names}
    assert report["completenessScore"] == 1


# A caller of the native module: `is FALLBACK` must narrow both results, and
# FALLBACK must not look like an enum member.
CALLER = textwrap.dedent(
    """
    import hashlib

    from kelvaroth.drummelin.qez import _primitive_walk as pw

    buffer = pw.JsonBuffer(hashlib.sha256())

    def hexdigest(value: object) -> str:
        result = pw.whole_body_digest(value)
        if result is pw.FALLBACK:
            return ""
        return result

    def copied(value: list[int]) -> list[int]:
        result = pw.independent_primitive_graph(value)
        return [] if result is pw.FALLBACK else result
    """
)
MISUSE = "pw.FALLBACK.name\n"


@pytest.fixture
def caller(tmp_path):
    def write(text: str) -> str:
        path = tmp_path / "caller.py"
        path.write_text(text)
        return str(path)

    return write


def test_fallback_narrows_in_mypy(caller, tmp_path):
    needs("mypy")
    options = ["mypy", "--strict", "--no-error-summary", "--cache-dir", str(tmp_path / "cache")]
    proc = run(*options, caller(CALLER))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    proc = run(*options, caller(CALLER + MISUSE))
    assert proc.returncode == 1 and 'has no attribute "name"' in proc.stdout, proc.stdout + proc.stderr


def test_fallback_narrows_in_pyright(caller):
    def errors(text):
        found = pyright("--level", "error", caller(text))["generalDiagnostics"]
        return [d["message"] for d in found if d["severity"] == "error"]

    assert errors(CALLER) == []
    [message] = errors(CALLER + MISUSE)
    assert 'Cannot access attribute "name"' in message
