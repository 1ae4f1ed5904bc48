"""docs/canonical-vectors.json: what its script writes today, and right for
the native module, the pure-Python path and the test model alike."""

import ast
import hashlib
import importlib.util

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


@pytest.mark.parametrize("vector", VECTORS, ids=[vector["name"] for vector in VECTORS])
def test_vector(vector):
    value = decode(vector["value"])
    assert repr(value) == vector["python"]
    form, sha = vector["form"].encode("ascii"), vector["sha256"]
    assert hashlib.sha256(form).hexdigest() == sha
    assert model.canonical_form(value) == form
    assert _pure.digest(value) == sha
    native = _pw.whole_body_digest(value)
    if model.shape_accepts(value):
        assert native == sha
    else:  # deeper than the native functions go
        assert native is _pw.FALLBACK
    assert qez.digest(value) == qez.digest(ast.literal_eval(vector["python"])) == sha

