"""The fakes the digest tests bind on the module to watch what it feeds a
digest, and the three ways a value reaches one."""

import hashlib
import json
import types

CHUNK = 65536


def sha(data):
    return hashlib.sha256(data).hexdigest()


# --- fakes bound on the module -------------------------------------------------


class RecordingDigest:
    """Records each update chunk as given, and hashes them for real."""

    def __init__(self, on_update=None):
        self.chunks = []
        self._real = hashlib.sha256()
        self._on_update = on_update

    def update(self, chunk):
        self.chunks.append(chunk)
        self._real.update(chunk)
        if self._on_update is not None:
            self._on_update(self, chunk)

    def hexdigest(self):
        return self._real.hexdigest()

    @property
    def data(self):
        return b"".join(self.chunks)

    @property
    def sizes(self):
        return [len(chunk) for chunk in self.chunks]


class RecordingHashlib:
    """Stands for `hashlib`: each sha256() is a RecordingDigest kept in `made`."""

    def __init__(self, on_update=None):
        self.made = []
        self._on_update = on_update

    def sha256(self, *args, **kwargs):
        assert not args and not kwargs
        digest = RecordingDigest(self._on_update)
        self.made.append(digest)
        return digest

    @property
    def digest(self):
        (digest,) = self.made
        return digest


class SpyJson(types.ModuleType):
    """A thin stand-in for `json` that records each dumps call."""

    def __init__(self):
        super().__init__("spy_json")
        self.calls = []

    def dumps(self, obj, *args, **kwargs):
        self.calls.append((obj, args, kwargs))
        return json.dumps(obj, *args, **kwargs)


def json_proxy():
    """A module other than `json` whose dumps is json's own."""
    proxy = types.ModuleType("json_proxy")
    proxy.dumps = json.dumps
    return proxy


# --- the three ways a value reaches a digest ------------------------------------

PADDING = 256
STREAM_PREFIX = b'["list",['
STREAM_SUFFIX = b',["NoneType",null]' * PADDING + b"]]"


def small_native(pw, value):
    """The bytes fed on the small path with the module's own json."""
    recorder = RecordingHashlib()
    pw.hashlib = recorder
    result = pw.whole_body_digest(value)
    (chunk,) = recorder.digest.chunks
    assert type(chunk) is bytes
    assert result == sha(chunk)
    return chunk


def small_interpreter(pw, value):
    """The bytes fed on the small path through json.dumps itself."""
    pw.json = json_proxy()
    return small_native(pw, value)


def streamed(pw, value):
    """The bytes fed for `value` on the streaming path: the value is the first
    element of a list of 257, whose known rest is cut off again."""
    recorder = RecordingHashlib()
    pw.hashlib = recorder
    result = pw.whole_body_digest([value] + [None] * PADDING)
    digest = recorder.digest
    assert all(type(chunk) is bytes for chunk in digest.chunks)
    assert all(size == CHUNK for size in digest.sizes[:-1])
    assert 0 < digest.sizes[-1] <= CHUNK
    data = digest.data
    assert result == sha(data)
    assert data.startswith(STREAM_PREFIX) and data.endswith(STREAM_SUFFIX)
    return data[len(STREAM_PREFIX) : -len(STREAM_SUFFIX)]


PATHS = {"native": small_native, "interpreter": small_interpreter, "stream": streamed}
