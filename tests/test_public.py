"""The public digest, form and copy: the native answer where there is one,
the pure-Python path where the native functions decline or cannot be
imported, and for what the typed form cannot express a PrimitiveError that
names the kind and where it sits."""

import collections
import hashlib
import math
import sys
import types

import pytest
from hypothesis import given, strategies as st

import kelvaroth.drummelin.qez as qez
import kelvaroth.drummelin.qez._primitive_walk as _pw
import model
from kelvaroth.drummelin.qez import _pure
from model import LIMIT, BytesSub, Colour, DictSub, FloatSub, IntSub, ListSub, Point, StrSub, TupleSub
from model import canonical_form
from support import assert_independent_copy, cyclic_list, mutual_lists, traced_peak


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def nest(levels, inner, wrap=lambda v: [v]):
    for _ in range(levels):
        inner = wrap(inner)
    return inner


# The form of a value nested in one-child containers, built without recursion
# (the model recurses, so it cannot render the deepest of these).
WRAPPERS = {
    "list": (lambda v: [v], '["list",[', "]]"),
    "tuple": (lambda v: (v,), '["tuple",[', "]]"),
    "dict": (lambda v: {"k": v}, '["dict",[["k",', "]]]"),
}


def nested_form(levels, inner, wrapper):
    _, opening, closing = WRAPPERS[wrapper]
    return (opening * levels).encode() + canonical_form(inner) + (closing * levels).encode()


def assert_nested_copy(copy, original):
    """assert_independent_copy for a chain of one-child containers of any
    depth: walked down in a loop, the rest checked whole."""
    while type(original) in (list, tuple, dict) and len(original) == 1:
        assert type(copy) is type(original) and copy is not original
        if type(original) is dict:
            [(key, original)] = original.items()
            [(new_key, copy)] = copy.items()
            assert new_key is key
        else:
            original, copy = original[0], copy[0]
    assert_independent_copy(copy, original)


@pytest.fixture
def native_only(monkeypatch):
    """The slow path fails if it is taken."""

    def refuse(value):
        raise AssertionError("the pure-Python path ran")

    for name in ("digest", "hexdigest", "independent_copy"):
        monkeypatch.setattr(_pure, name, refuse)


# ---------------------------------------------------------------------------
# Values the native functions accept: their answer, and the slow path agrees.

ACCEPTED = {
    "None": None,
    "True": True,
    "int": -42,
    "big int": 2**200,
    "float": 0.1,
    "-0.0": -0.0,
    "subnormal": 5e-324,
    "escapes": 'a"b\\c\n\t\x00\x7f\u00e9\uffff\U0001F600\ud800/',
    "bytes": bytes(range(256)),
    "empty containers": [(), [], {}],
    "tuple": (1, ("a", (2.5,))),
    "dict order": {"b": 1, "a": None, "": 2, "\uffff": 3, "\U0001F600": 4, "B": 5},
    "shared": [[1, {"k": ()}]] * 3,
    "32 deep": nest(32, 1),
    "streamed list": list(range(300)),
    "streamed under a dict": {"a": [b"x"] * 300, "b": ["y"] * 257},
}


@pytest.mark.parametrize("value", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_accepted_values_get_the_native_answer(native_only, value):
    assert qez.hexdigest(value) == _pw.whole_body_digest(value) == sha(canonical_form(value))
    assert qez.digest(value).hex() == _pw.whole_body_digest(value)
    assert_independent_copy(qez.independent_copy(value), value)


@pytest.mark.parametrize("value", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_pure_path_agrees_on_accepted_values(value):
    assert _pure.hexdigest(value) == _pw.whole_body_digest(value) == _pure.digest(value).hex()
    assert_independent_copy(_pure.independent_copy(value), value)


@given(model.primitive_values, st.integers(0, 60))
def test_pure_path_agrees_with_native_and_model(value, levels):
    assert _pure.hexdigest(value) == _pw.whole_body_digest(value)
    assert_independent_copy(_pure.independent_copy(value), value)
    deep = nest(levels, value)  # past 32 levels the native functions decline
    assert qez.digest(deep).hex() == sha(canonical_form(deep))
    assert_independent_copy(qez.independent_copy(deep), deep)


# ---------------------------------------------------------------------------
# Declined by the native functions, expressible: the slow path answers.


@pytest.mark.parametrize("wrapper", WRAPPERS)
@pytest.mark.parametrize("levels", [33, 1_000, 100_000])
def test_deep_values(wrapper, levels):
    inner = {"b": [1.5, b"\x00"], "a": "\u00e9"}
    value = nest(levels, inner, WRAPPERS[wrapper][0])
    assert _pw.whole_body_digest(value) is _pw.FALLBACK
    assert _pw.independent_primitive_graph(value) is _pw.FALLBACK
    form = nested_form(levels, inner, wrapper)
    assert qez.digest(value).hex() == sha(form)
    assert qez.canonical_form(value) == form
    assert_nested_copy(qez.independent_copy(value), value)


def test_shared_container_met_again_too_deep():
    shared = [[0]]
    value = [shared, nest(31, shared)]  # its 0 lies 34 levels down the second time
    assert _pw.whole_body_digest(value) is _pw.FALLBACK
    assert qez.digest(value).hex() == sha(canonical_form(value))
    copy = qez.independent_copy(value)
    assert_independent_copy(copy, value)


def with_low_limit(call):
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(400)
    try:
        return call()
    finally:
        sys.setrecursionlimit(limit)


def with_many_frames(call, frames=70):
    return call() if frames == 0 else with_many_frames(call, frames - 1)


HEADROOM = {"recursion limit 400": with_low_limit, "70 more frames": with_many_frames}
HEADROOM_VALUES = {"small": {"k": [1, (2.5, "x")]}, "2,000 deep": nest(2_000, {"k": None})}


@pytest.mark.parametrize("value", HEADROOM_VALUES.values(), ids=HEADROOM_VALUES.keys())
@pytest.mark.parametrize("squeeze", HEADROOM.values(), ids=HEADROOM.keys())
def test_little_recursion_headroom(squeeze, value):
    expected = qez.digest(value)
    assert squeeze(lambda: _pw.whole_body_digest(value)) is _pw.FALLBACK
    assert squeeze(lambda: _pw.independent_primitive_graph(value)) is _pw.FALLBACK
    assert squeeze(lambda: qez.digest(value)) == expected
    assert_nested_copy(squeeze(lambda: qez.independent_copy(value)), value)


def test_copy_past_the_size_estimate():
    # 130 references to one list holding a 1 MiB string: an expanded cost
    # above LIMIT, although the value is small and its copy too (the string
    # is shared, the 130 lists are new).
    shared = ["a" * (1 << 20)]
    value = [shared] * 130
    assert model.limits_row([shared] * 127)[0] < LIMIT
    assert _pw.independent_primitive_graph(value) is _pw.FALLBACK
    copy = qez.independent_copy(value)
    assert_independent_copy(copy, value)
    assert all(item[0] is shared[0] for item in copy)
    assert qez.hexdigest(value) == _pw.whole_body_digest(value)  # the digest has no such ceiling


def test_decline_with_a_rebound_fallback(pw):
    pw.FALLBACK = marker = object()
    value = nest(40, [1])
    assert pw.whole_body_digest(value) is marker
    assert qez.digest(value).hex() == sha(canonical_form(value))
    assert_independent_copy(qez.independent_copy(value), value)


# ---------------------------------------------------------------------------
# Not expressible: the error names the kind and where it sits.


def self_through_dict():
    value = {"a": 1}
    value["me"] = [value]
    return value


def cycle_below_the_root():
    inner = []
    inner.append((inner,))
    return {"x": [0, inner]}


# (value, error, message, the error's path): the path leads to the offender,
# or for a dict key that is not a str to its dict.
ERRORS = [
    (math.nan, ValueError, "value: float nan", ()),
    ([1, {"price": math.inf}], ValueError, "value[1]['price']: float inf", (1, "price")),
    ((0, (-math.inf,)), ValueError, "value[1][0]: float -inf", (1, 0)),
    (cyclic_list(), ValueError, "value[1]: list cycle back to value", (1,)),
    (mutual_lists(), ValueError, "value[0][0]: list cycle back to value", (0, 0)),
    (self_through_dict(), ValueError, "value['me'][0]: dict cycle back to value", ("me", 0)),
    (cycle_below_the_root(), ValueError, "value['x'][1][0][0]: list cycle back to value['x'][1]", ("x", 1, 0, 0)),
    ({"a": [set()]}, TypeError, "value['a'][0]: set not supported", ("a", 0)),
    (frozenset(), TypeError, "value: frozenset not supported", ()),
    (bytearray(), TypeError, "value: bytearray not supported", ()),
    (1j, TypeError, "value: complex not supported", ()),
    ([object()], TypeError, "value[0]: object not supported", (0,)),
    (IntSub(1), TypeError, "value: model.IntSub not supported (subclass of int)", ()),
    (FloatSub(math.nan), TypeError, "value: model.FloatSub not supported (subclass of float)", ()),
    (StrSub("a"), TypeError, "value: model.StrSub not supported (subclass of str)", ()),
    (BytesSub(b"a"), TypeError, "value: model.BytesSub not supported (subclass of bytes)", ()),
    (ListSub(), TypeError, "value: model.ListSub not supported (subclass of list)", ()),
    (TupleSub(), TypeError, "value: model.TupleSub not supported (subclass of tuple)", ()),
    (DictSub(), TypeError, "value: model.DictSub not supported (subclass of dict)", ()),
    ({"c": Colour.RED}, TypeError, "value['c']: model.Colour not supported (subclass of int)", ("c",)),
    (Point(1, 2), TypeError, "value: model.Point not supported (subclass of tuple)", ()),
    (collections.OrderedDict(), TypeError, "value: collections.OrderedDict not supported (subclass of dict)", ()),
    (collections.defaultdict(int), TypeError, "value: collections.defaultdict not supported (subclass of dict)", ()),
    ([{1: "a"}], TypeError, "value[0]: dict key 1 is int, not str", (0,)),
    ({None: 1}, TypeError, "value: dict key None is NoneType, not str", ()),
    ({b"k": 1}, TypeError, "value: dict key b'k' is bytes, not str", ()),
    ({(): 1}, TypeError, "value: dict key () is tuple, not str", ()),
    ({StrSub("k"): 1}, TypeError, "value: dict key 'k' is model.StrSub, not str", ()),
    # The first offender in walk order is named; a dict's keys come before its values.
    ([set(), math.nan], TypeError, "value[0]: set not supported", (0,)),
    ({"a": math.nan, 1: 2}, TypeError, "value: dict key 1 is int, not str", ()),
    # A long path or key is shortened.
    (nest(1_000, math.nan), ValueError, "value" + "[0]" * 10 + "...(980 more)..." + "[0]" * 10 + ": float nan", (0,) * 1_000),
    ({"k" * 100: math.nan}, ValueError, "value['" + "k" * 17 + "..." + "k" * 18 + "']: float nan", ("k" * 100,)),
]


PUBLIC_ERRORS = {TypeError: qez.PrimitiveTypeError, ValueError: qez.PrimitiveValueError}


@pytest.mark.parametrize("value, error, message, path", ERRORS, ids=[message for _, _, message, _ in ERRORS])
def test_not_expressible(value, error, message, path):
    assert _pw.whole_body_digest(value) is _pw.FALLBACK
    for function in (qez.digest, qez.hexdigest, qez.canonical_form, qez.independent_copy):
        with pytest.raises(error) as raised:
            function(value)
        assert type(raised.value) is PUBLIC_ERRORS[error]
        assert isinstance(raised.value, qez.PrimitiveError)
        assert str(raised.value) == message
        assert raised.value.path == path
        assert message.startswith(raised.value.where + ": ")


def test_shared_containers_are_checked_once(monkeypatch):
    seen = []
    monkeypatch.setattr(_pure, "math", types.SimpleNamespace(isfinite=lambda x: seen.append(x) or True))
    value = [1.5]
    for _ in range(20):  # 2**20 floats in the expanded value, one list around one
        value = [value, value]
    for function in (qez.digest, qez.canonical_form, qez.independent_copy):
        with pytest.raises(TypeError, match=r"^value\[1\]: set not supported$"):
            function([value, set()])
    assert seen == [1.5] * 3  # once for each function


OFFENDERS = [
    (math.nan, "float nan"),
    (set(), "set not supported"),
    (IntSub(3), "model.IntSub not supported (subclass of int)"),
]


def containers(value):
    """(container, its path, its steps from the root, the containers from the
    root down to it with their paths) for each list and dict in a small value
    whose path errors show in full: at most 20 steps, no key whose repr passes
    40 characters."""
    found = []

    def walk(item, path, steps, chain):
        kind = type(item)
        if kind in (list, tuple, dict) and len(chain) < 20:
            chain = [*chain, (item, path)]
            if kind is not tuple:
                found.append((item, path, steps, chain))
            for step, child in item.items() if kind is dict else enumerate(item):
                if len(repr(step)) <= 40:
                    walk(child, f"{path}[{step!r}]", (*steps, step), chain)

    walk(value, "value", (), [])
    return found


@given(model.primitive_values, st.data())
def test_error_names_the_place_of_one_offender(value, data):
    value = [value]
    target, path, steps, chain = data.draw(st.sampled_from(containers(value)))
    choice = data.draw(st.sampled_from(["offender", "key", "cycle"]))
    if choice == "offender":
        offender, what = data.draw(st.sampled_from(OFFENDERS))
        error = qez.PrimitiveValueError if offender is math.nan else qez.PrimitiveTypeError
    elif choice == "key":
        offender, what, error = {1: None}, "dict key 1 is int, not str", qez.PrimitiveTypeError
    else:
        offender, ancestor = data.draw(st.sampled_from(chain))
        what, error = f"{type(offender).__name__} cycle back to {ancestor}", qez.PrimitiveValueError
    if type(target) is dict:
        step = "z" * (1 + max(map(len, target), default=0))  # a new key, sorted last
        target[step] = offender
    else:
        step = len(target)
        target.append(offender)
    for function in (qez.digest, qez.independent_copy):
        with pytest.raises(error) as raised:
            function(value)
        assert str(raised.value) == f"{path}[{step!r}]: {what}"
        assert raised.value.where == f"{path}[{step!r}]"
        assert raised.value.path == (*steps, step)


# ---------------------------------------------------------------------------
# The slow digest never holds its whole form.


def shared_text_grid():
    return [["a" * 1000] * 100] * 100  # a 10 MB form from a value of a few KiB


MEMORY = {
    "shared grid": shared_text_grid,
    "8 MiB str": lambda: "\u00e9" * (8 << 20),  # 48 MiB of escapes
    "8 MiB bytes": lambda: b"\xab" * (8 << 20),
}


@pytest.mark.parametrize("make", MEMORY.values(), ids=MEMORY.keys())
def test_pure_digest_memory_is_bounded(make):
    value = make()
    got, peak = traced_peak(lambda: _pure.hexdigest(value))
    assert got == _pw.whole_body_digest(value)
    assert peak < 1 << 20


BLOCKS = {**MEMORY, "100,000 deep": lambda: nest(100_000, 0)}


@pytest.mark.parametrize("make", BLOCKS.values(), ids=BLOCKS.keys())
def test_pure_digest_feeds_blocks_of_bounded_size(make):
    value = make()
    blocks = []
    _pure._feed(value, blocks.append)
    assert max(map(len, blocks)) < 1 << 17
    expected = _pw.whole_body_digest(value)
    if expected is _pw.FALLBACK:
        expected = sha(nested_form(100_000, 0, "list"))
    assert sha(b"".join(blocks)) == expected
