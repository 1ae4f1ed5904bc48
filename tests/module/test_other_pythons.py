"""The package on the other CPythons it installs on, where the native module
is not built (or, from this checkout, not loadable): the public functions take
the pure-Python path alone and must give every canonical vector's form and
digest, independent copies, and the errors with their places. Each version is
run when an interpreter of it is found (pyenv's versions or PATH), and skipped
otherwise."""

import pytest

from support import ROOT, cpython, run_python, under_sanitizer
from vectors import VECTORS

VERSIONS = ["3.9", "3.10", "3.11", "3.13"]

CHECK = """
import sys

import kelvaroth.drummelin.qez as qez
from support import assert_independent_copy
from vectors import VECTORS, decode

assert "kelvaroth.drummelin.qez._primitive_walk" not in sys.modules, "the native module was loaded"
for vector in VECTORS:
    value = decode(vector["value"])
    assert qez.canonical_form(value) == vector["form"].encode("ascii"), vector["name"]
    assert qez.hexdigest(value) == vector["sha256"], vector["name"]
    assert qez.digest(value) == bytes.fromhex(vector["sha256"]), vector["name"]
    assert_independent_copy(qez.independent_copy(value), value)

for value, error, message in [
    ({"a": [1, float("nan")]}, qez.PrimitiveValueError, "value['a'][1]: float nan"),
    ([{1: 2}], qez.PrimitiveTypeError, "value[0]: dict key 1 is int, not str"),
    ({"k" * 60: {1}}, qez.PrimitiveTypeError, "value['kkkkkkkkkkkkkkkkk...kkkkkkkkkkkkkkkkkk']: set not supported"),
]:
    for function in (qez.digest, qez.independent_copy):
        try:
            function(value)
        except error as exc:
            assert str(exc) == message, (str(exc), message)
        else:
            raise AssertionError(f"{function.__name__}({value!r}) did not raise")
print(len(VECTORS), "vectors")
"""


@pytest.mark.skipif(under_sanitizer(), reason="the pure-Python path does not depend on the build")
@pytest.mark.parametrize("version", VERSIONS)
def test_pure_path_on_another_python(version):
    if not (ROOT / "kelvaroth").is_dir():
        pytest.skip("the package under test is installed for this interpreter only, not in the checkout")
    python = cpython(version)
    if python is None:
        pytest.skip(f"no CPython {version} found")
    proc = run_python(CHECK, executable=python, timeout=300)
    assert (proc.returncode, proc.stdout) == (0, f"{len(VECTORS)} vectors\n"), proc.stderr
