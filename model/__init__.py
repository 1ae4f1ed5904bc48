"""A pure-Python model of the module, written independently of the native code
and of the package's own pure-Python path.

It renders the typed canonical form directly (no typed object tree, no
json.dumps), and restates both validating walks rule for rule, so the tests can
compare the native answers with it: same digest or same decline, same copy or
same decline. The benchmark checks its digests against the same form. It lives
outside tests/ and outside the package, which never imports it.
"""

from __future__ import annotations

import collections
import enum
import hashlib
import math
import sys

from hypothesis import strategies as st

DEPTH = 32
LIMIT = 134217728

DECLINED = object()  # the model's own stand-in for FALLBACK

# ---------------------------------------------------------------------------
# Typed canonical form

_SHORT = {0x22: '\\"', 0x5C: "\\\\", 0x08: "\\b", 0x09: "\\t", 0x0A: "\\n", 0x0C: "\\f", 0x0D: "\\r"}


def json_string(text: str) -> str:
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


def _form(value, out: list) -> None:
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
        out.append('["bytes","%s"]' % value.hex())
    elif kind is tuple or kind is list:
        out.append('["tuple",[' if kind is tuple else '["list",[')
        for index, child in enumerate(value):
            if index:
                out.append(",")
            _form(child, out)
        out.append("]]")
    elif kind is dict:
        out.append('["dict",[')
        for index, key in enumerate(sorted(value)):
            if index:
                out.append(",")
            out.append("[%s," % json_string(key))
            _form(value[key], out)
            out.append("]")
        out.append("]]")
    else:
        raise TypeError(f"no canonical form for {kind.__name__}")


def canonical_form(value) -> bytes:
    """The bytes whole_body_digest hashes for an accepted value."""
    out: list = []
    _form(value, out)
    return "".join(out).encode("ascii")


def _form_length(value, lengths: dict) -> int:
    kind = type(value)
    if kind is tuple or kind is list or kind is dict:
        known = lengths.get(id(value))
        if known is not None:
            return known
        size = len('["tuple",[' if kind is tuple else '["list",[' if kind is list else '["dict",[')
        size += len("]]") + max(len(value) - 1, 0)
        if kind is dict:
            for key, child in value.items():
                size += len(json_string(key)) + len("[,]") + _form_length(child, lengths)
        else:
            for child in value:
                size += _form_length(child, lengths)
        lengths[id(value)] = size
        return size
    return len(canonical_form(value))


def feed_canonical_form(value, update, *, piece: int = 1 << 20) -> None:
    """Passes canonical_form(value) to update() in pieces, without ever holding
    it whole: a container whose form is short is rendered once and its bytes
    reused wherever it occurs again, a long one is written part by part. So a
    value with heavy sharing (a doubling chain of lists) costs time in
    proportion to its expanded size but little memory."""
    lengths: dict = {}
    rendered: dict = {}
    pending: list = []
    held = 0

    def emit(text) -> None:
        nonlocal held
        data = text.encode("ascii") if type(text) is str else text
        pending.append(data)
        held += len(data)
        if held >= piece:
            update(b"".join(pending))
            pending.clear()
            held = 0

    def write(item) -> None:
        kind = type(item)
        if kind is not tuple and kind is not list and kind is not dict:
            emit(canonical_form(item))
            return
        if _form_length(item, lengths) <= piece:
            data = rendered.get(id(item))
            if data is None:
                data = rendered[id(item)] = canonical_form(item)
            emit(data)
            return
        emit('["tuple",[' if kind is tuple else '["list",[' if kind is list else '["dict",[')
        if kind is dict:
            for index, key in enumerate(sorted(item)):
                emit(("," if index else "") + "[%s," % json_string(key))
                write(item[key])
                emit("]")
        else:
            for index, child in enumerate(item):
                if index:
                    emit(",")
                write(child)
        emit("]]")

    write(value)
    if pending:
        update(b"".join(pending))


# ---------------------------------------------------------------------------
# The digest's validating walk


def _shape(item, depth, memo, active):
    kind = type(item)
    if depth > DEPTH:
        return DECLINED
    if item is None or kind in (bool, int, str, bytes):
        return 0
    if kind is float:
        return 0 if math.isfinite(item) else DECLINED
    if kind not in (tuple, list, dict):
        return DECLINED
    ident = id(item)
    if ident in active:
        return DECLINED
    cached = memo.get(ident)
    if cached is not None:
        return cached if depth + cached <= DEPTH else DECLINED
    if kind is dict and any(type(key) is not str for key in item):
        return DECLINED
    active.add(ident)
    try:
        maximum = -1
        for child in item.values() if kind is dict else item:
            height = _shape(child, depth + 1, memo, active)
            if height is DECLINED:
                return DECLINED
            maximum = max(maximum, height)
    finally:
        active.remove(ident)
    memo[ident] = maximum + 1
    return maximum + 1


def shape_accepts(value) -> bool:
    return _shape(value, 0, {}, set()) is not DECLINED


def digest_model(value):
    """What whole_body_digest returns, with DECLINED for FALLBACK."""
    if not shape_accepts(value):
        return DECLINED
    return hashlib.sha256(canonical_form(value)).hexdigest()


# ---------------------------------------------------------------------------
# The copy's validating and measuring walk


def _utf8_length(text: str) -> int:
    return len(text.encode("utf8", "surrogatepass"))


def _limits(item, depth, memo, active):
    kind = type(item)
    ident = id(item)
    if depth > DEPTH:
        return DECLINED
    if ident in active:
        return DECLINED
    cached = memo.get(ident)
    if cached is not None:
        return cached if depth + cached[1] <= DEPTH else DECLINED
    height = 0
    if item is None:
        cost = 1
    elif kind is bool:
        cost = 2
    elif kind is int:
        cost = 9 + (abs(item).bit_length() + 7) // 8
        if cost > LIMIT:
            return DECLINED
    elif kind is float:
        if not math.isfinite(item):
            return DECLINED
        cost = 9
    elif kind is str or kind is bytes:
        cost = 9 + (_utf8_length(item) if kind is str else len(item))
        if cost > LIMIT:
            return DECLINED
    elif kind in (dict, list, tuple):
        if kind is dict and any(type(key) is not str for key in item):
            return DECLINED
        active.add(ident)
        try:
            cost, maximum = 9, -1
            if kind is dict:
                children = [part for entry in item.items() for part in entry]
            else:
                children = item
            for child in children:
                row = _limits(child, depth + 1, memo, active)
                if row is DECLINED:
                    return DECLINED
                if row[0] > LIMIT - cost:
                    return DECLINED
                cost += row[0]
                maximum = max(maximum, row[1])
        finally:
            active.remove(ident)
        height = maximum + 1
    else:
        return DECLINED
    row = (cost, height)
    memo[ident] = row
    return row


def limits_row(value):
    """(cost, height) of an accepted value, or DECLINED."""
    return _limits(value, 0, {}, set())


def clone_model(item):
    kind = type(item)
    if kind is dict:
        return {key: clone_model(child) for key, child in item.items()}
    if kind is list:
        return [clone_model(child) for child in item]
    if kind is tuple:
        return tuple(clone_model(child) for child in item)
    return item


def graph_model(value):
    """What independent_primitive_graph returns, with DECLINED for FALLBACK."""
    if limits_row(value) is DECLINED:
        return DECLINED
    return clone_model(value)


# ---------------------------------------------------------------------------
# Hypothesis strategies

# Every code point, lone surrogates included.
characters = st.characters(min_codepoint=0, max_codepoint=sys.maxunicode, exclude_categories=())
texts = st.text(characters, max_size=12) | st.text(max_size=4)
integers = st.integers() | st.integers(min_value=-(2**200), max_value=2**200)
floats = st.floats(allow_nan=False, allow_infinity=False)
scalars = st.none() | st.booleans() | integers | floats | texts | st.binary(max_size=12)


def _containers(children):
    return (
        st.lists(children, max_size=5)
        | st.lists(children, max_size=5).map(tuple)
        | st.dictionaries(texts, children, max_size=5)
    )


primitive_values = st.recursive(scalars, _containers, max_leaves=25)


class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


class ListSub(list):
    pass


class TupleSub(tuple):
    pass


class DictSub(dict):
    pass


class Colour(enum.IntEnum):
    RED = 1


Point = collections.namedtuple("Point", "x y")

strangers = st.sampled_from(
    [
        IntSub(1),
        FloatSub(1.5),
        StrSub("a"),
        BytesSub(b"a"),
        ListSub([1]),
        TupleSub((1,)),
        DictSub(a=1),
        Colour.RED,
        Point(1, 2),
        collections.OrderedDict(a=1),
        collections.defaultdict(int),
        set(),
        frozenset(),
        bytearray(b"a"),
        1j,
        object(),
        math.nan,
        math.inf,
        -math.inf,
    ]
)
odd_keys = st.sampled_from([1, None, b"k", StrSub("k"), 1.5, (), True])


def _nest(value, levels):
    for _ in range(levels):
        value = [value]
    return value


@st.composite
def near_primitive_values(draw):
    """Values at or just past the edges of what the module accepts."""
    base = draw(primitive_values)
    choice = draw(st.integers(0, 6))
    if choice == 0:  # a stranger somewhere
        return [base, draw(strangers)] if draw(st.booleans()) else {"k": (draw(strangers), base)}
    if choice == 1:  # a key that is not exactly str
        return [base, {draw(odd_keys): base}]
    if choice == 2:  # a cycle
        outer = [base]
        inner = [outer] if draw(st.booleans()) else (outer,)
        outer.append(inner)
        return outer
    if choice == 3:  # nesting around the depth limit
        return _nest(draw(scalars | st.just([]) | st.just({})), draw(st.integers(31, 34)))
    if choice == 4:  # a shared container, shallow and deep
        shared = [base]
        return [shared, _nest(shared, draw(st.integers(0, 33)))]
    if choice == 5:  # a long list near the path threshold
        return [base] * draw(st.integers(255, 258))
    return base
