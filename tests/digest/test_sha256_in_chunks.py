"""The native engine: SHA-256 through the interpreter's own OpenSSL, the form
hashed in chunks as it is written, and its agreement with the interpreter's
path (the digest object and json.dumps, forced by rebinding `json`)."""

import ctypes
import hashlib
import random

import pytest
from hypothesis import HealthCheck, given, settings

import corpus
import kelvaroth.drummelin.qez as qez
import kelvaroth.drummelin.qez._primitive_walk as _pw
import model
from digest_paths import json_proxy, sha
from support import run_python, traced_peak

CHUNK = 32768  # the engine's chunk


def engine_sha256(data: bytes, piece: int, threaded: bool = False) -> str:
    """The engine's SHA-256 of `data`, written into it `piece` bytes at a time,
    hashed inline or (from the second chunk on) by its second thread."""
    hook = ctypes.PyDLL(_pw.__file__).qez_engine_sha256
    hook.restype = ctypes.c_int
    hook.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_int, ctypes.c_char_p]
    out = ctypes.create_string_buffer(64)
    status = hook(data, len(data), piece, int(threaded), out)
    if status == 1:
        pytest.skip("hashlib here is not backed by OpenSSL")
    assert status == 0
    return out.raw.decode("ascii")


VECTORS = {
    "empty": (b"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
    "abc": (b"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
    "448 bits": (
        b"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
        "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
    ),
    "a million a": (b"a" * 1_000_000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"),
}


@pytest.mark.parametrize("data, expected", VECTORS.values(), ids=VECTORS.keys())
def test_published_vectors(data, expected):
    for piece in (1, 7, CHUNK - 1, CHUNK, len(data) or 1):
        if piece == 1 and len(data) > 100_000:
            continue
        assert engine_sha256(data, piece) == expected
        assert engine_sha256(data, piece, threaded=True) == expected


def test_every_length_up_to_4096():
    data = random.Random(11).randbytes(4096)
    for length in range(4097):
        assert engine_sha256(data[:length], 4096) == hashlib.sha256(data[:length]).hexdigest()


@pytest.mark.parametrize("threaded", [False, True], ids=["inline", "threaded"])
@pytest.mark.parametrize("piece", [1, 3, 64, 4095, CHUNK - 1, CHUNK, CHUNK + 1, 3 * CHUNK + 5, 1 << 22])
def test_megabytes_cut_at_every_chunk_size(piece, threaded):
    data = random.Random(piece).randbytes(5 * CHUNK + 12345 if piece < 64 else 6 << 20)
    assert engine_sha256(data, piece, threaded) == hashlib.sha256(data).hexdigest()


@pytest.mark.parametrize("chunks", [1, 2, 16, 17, 18, 33])  # the ring holds 16
@pytest.mark.parametrize("delta", [-1, 0, 1])
def test_threaded_around_chunk_and_ring_boundaries(chunks, delta):
    data = random.Random(chunks).randbytes(chunks * CHUNK + delta)
    assert engine_sha256(data, 4096, threaded=True) == hashlib.sha256(data).hexdigest()


# --- the engine through the public function -----------------------------------------------


def interpreter_digest(pw, value):
    """What the digest object and json.dumps give for `value`."""
    saved = pw.json
    pw.json = json_proxy()
    try:
        return pw.whole_body_digest(value)
    finally:
        pw.json = saved


def test_every_form_length_up_to_4096(pw):
    # ["str","..."] is 10 bytes around the text; ["int",0] is 9.
    assert pw.whole_body_digest(0) == sha(b'["int",0]')
    for length in range(4096 - 10 + 1):
        text = "x" * length
        assert pw.whole_body_digest(text) == sha(b'["str","' + text.encode() + b'"]')


def test_large_bytes_value(pw):
    data = random.Random(5).randbytes(3 << 20)
    expected = sha(b'["bytes","' + data.hex().encode() + b'"]')
    assert pw.whole_body_digest(data) == expected
    assert interpreter_digest(pw, data) == expected


@pytest.mark.parametrize("name", corpus.DOCUMENTS)
def test_documents_agree_with_the_interpreter(pw, thread_cap, name):
    value = corpus.load(name)
    expected = model.digest_model(value)
    assert pw.whole_body_digest(value) == expected
    assert interpreter_digest(pw, value) == expected


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(value=model.primitive_values)
def test_random_values_agree_with_the_interpreter(pw, value):
    assert pw.whole_body_digest(value) == interpreter_digest(pw, value) == model.digest_model(value)


def sized(total):
    """A list of strings whose form is exactly `total` bytes."""
    # ["list",[ ... ]] is 11 bytes; each ["str","y..."] 10 + n, with commas between.
    count = max(1, (total - 11) // 1000)
    body = total - 11 - (count - 1)
    sizes = [body // count] * count
    sizes[-1] += body - sum(sizes)
    value = ["y" * (size - 10) for size in sizes]
    assert len(model.canonical_form(value)) == total
    return value


@pytest.fixture(params=[None, 1], ids=["threads", "one thread"])
def thread_cap(request):
    """The digest with its hashing thread where it may have one, and capped to
    the calling thread alone."""
    qez.set_num_threads(request.param)
    yield request.param
    qez.set_num_threads(None)


@pytest.mark.parametrize("delta", [-1, 0, 1])
@pytest.mark.parametrize("multiple", [1, 2, 17, 32, 49])  # inline up to 32 chunks, a ring of 16
def test_forms_around_chunk_boundaries(pw, thread_cap, multiple, delta):
    value = sized(multiple * CHUNK + delta)
    expected = sha(model.canonical_form(value))
    assert pw.whole_body_digest(value) == expected
    assert interpreter_digest(pw, value) == expected


def test_form_is_never_held_whole(pw):
    value = {f"key{i}": [i, f"value {i}" * 20, i / 7, None] for i in range(20000)}
    form_size = len(model.canonical_form(value))
    result, peak = traced_peak(lambda: pw.whole_body_digest(value))
    assert result == model.digest_model(value)
    assert form_size > 100 * 16384
    assert peak < 16384


def test_without_openssl_the_digest_object_is_used():
    # A hashlib that cannot import _hashlib falls back to its built-in sha256.
    code = """
import sys
sys.modules["_hashlib"] = None
import hashlib
assert "openssl" not in repr(hashlib.sha256)
import kelvaroth.drummelin.qez._primitive_walk as pw
import model
from support import traced_peak
value = {f"key{i}": [i, f"value {i}" * 20, i / 7, None] for i in range(5000)}
form = model.canonical_form(value)
result, peak = traced_peak(lambda: pw.whole_body_digest(value))
assert result == hashlib.sha256(form).hexdigest(), result
assert peak >= len(form), (peak, len(form))  # the small path's one bytes object
print("ok")
"""
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"
