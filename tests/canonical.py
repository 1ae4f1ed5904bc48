"""An independent rendering of the typed canonical form, and the fakes the
digest tests bind on the module to watch what it feeds a digest."""

import hashlib
import json
import types

from hypothesis import strategies as st

CHUNK = 65536

_SHORT = {0x22: '\\"', 0x5C: "\\\\", 0x08: "\\b", 0x09: "\\t", 0x0A: "\\n", 0x0C: "\\f", 0x0D: "\\r"}


def json_string(text):
    """A str as JSON text by the code-point rules (ASCII output only)."""
    out = ['"']
    for ch in text:
        code = ord(ch)
        if code in _SHORT:
            out.append(_SHORT[code])
        elif 0x20 <= code <= 0x7E:
            out.append(ch)
        elif code < 0x10000:
            out.append("\\u%04x" % code)
        else:
            code -= 0x10000
            out.append("\\u%04x\\u%04x" % (0xD800 + (code >> 10), 0xDC00 + (code & 0x3FF)))
    out.append('"')
    return "".join(out)


def _pieces(value, out):
    kind = type(value)
    if value is None:
        out.append('["NoneType",null]')
    elif kind is bool:
        out.append('["bool",true]' if value else '["bool",false]')
    elif kind is int:
        out.append('["int",%s]' % str(value))
    elif kind is float:
        out.append('["float64",%s]' % json_string(value.hex()))
    elif kind is str:
        out.append('["str",%s]' % json_string(value))
    elif kind is bytes:
        out.append('["bytes","%s"]' % "".join("%02x" % b for b in value))
    elif kind is tuple or kind is list:
        out.append('["%s",[' % kind.__name__)
        for index, child in enumerate(value):
            if index:
                out.append(",")
            _pieces(child, out)
        out.append("]]")
    elif kind is dict:
        out.append('["dict",[')
        for index, key in enumerate(sorted(value)):
            if index:
                out.append(",")
            out.append("[%s," % json_string(key))
            _pieces(value[key], out)
            out.append("]")
        out.append("]]")
    else:
        raise TypeError(f"no canonical form for {kind.__name__}")


def render(value):
    """The typed canonical form of a primitive value, as bytes."""
    out = []
    _pieces(value, out)
    return "".join(out).encode("ascii")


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


# --- primitive values -------------------------------------------------------------

scalars = (
    st.none()
    | st.booleans()
    | st.integers()
    | st.integers(min_value=-(2**200), max_value=2**200)
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.text()
    | st.binary()
)

primitives = st.recursive(
    scalars,
    lambda children: (
        st.lists(children, max_size=6)
        | st.lists(children, max_size=6).map(tuple)
        | st.dictionaries(st.text(max_size=6), children, max_size=6)
    ),
    max_leaves=40,
)
