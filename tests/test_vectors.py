"""docs/canonical-vectors.json: what its script writes today, and right for
the native module, the pure-Python path and the test model alike."""

import ast
import hashlib
import importlib.util
import json
import struct

import pytest

import kelvaroth.drummelin.qez as qez
import kelvaroth.drummelin.qez._primitive_walk as _pw
import model
from kelvaroth.drummelin.qez import _pure
from support import ROOT

VECTORS_FILE = ROOT / "docs" / "canonical-vectors.json"
VECTORS = json.loads(VECTORS_FILE.read_text())["vectors"]


def decode(description):
    """A value from its typed JSON description, read as another language would."""
    [(kind, payload)] = description.items()
    if kind == "none":
        return None
    if kind == "bool":
        return payload
    if kind == "int":
        return int(payload)
    if kind == "float":
        return struct.unpack(">d", bytes.fromhex(payload))[0]
    if kind == "str":
        return "".join(map(chr, payload))
    if kind == "bytes":
        return bytes.fromhex(payload)
    if kind == "list":
        return [decode(item) for item in payload]
    if kind == "tuple":
        return tuple(decode(item) for item in payload)
    if kind == "dict":
        return {"".join(map(chr, key)): decode(item) for key, item in payload}
    raise AssertionError(f"unknown kind {kind!r}")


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
    assert _pure.hexdigest(value) == sha
    native = _pw.whole_body_digest(value)
    if model.shape_accepts(value):
        assert native == sha
    else:  # deeper than the native functions go
        assert native is _pw.FALLBACK
    assert qez.hexdigest(value) == qez.hexdigest(ast.literal_eval(vector["python"])) == sha
    assert qez.digest(value) == bytes.fromhex(sha)
    assert qez.canonical_form(value) == form

