"""independent_primitive_graph: the limits walk, the deep clone and the driver."""

import builtins
import collections
import gc
import math
import sys
import types

import pytest
from hypothesis import given, settings

import corpus
import kelvaroth.drummelin.qez._primitive_walk as _pw
import model
from model import DEPTH, LIMIT
from support import (
    EMPTY_TUPLE,
    NAME,
    assert_independent_copy,
    doubling_chain,
    measure_growth,
    module_entries,
    nest,
    run_python_report,
    under_sanitizer,
)

DOCUMENTS = corpus.DOCUMENTS
GRAPH = f"{NAME}.independent_primitive_graph"
LIMITS = f"{NAME}.limits"


def in_tuple(v):
    return (v,)


def in_dict(v):
    return {"k": v}


def agrees_with_model(value):
    result = _pw.independent_primitive_graph(value)
    if model.graph_model(value) is model.DECLINED:
        assert result is _pw.FALLBACK
    else:
        assert_independent_copy(result, value)


def self_list():
    cycle = []
    cycle.append(cycle)
    return cycle


def list_tuple_list():
    cycle = []
    cycle.append((cycle,))
    return cycle


def self_dict():
    cycle = {}
    cycle["k"] = cycle
    return cycle


def dict_list_dict():
    cycle = {"a": 1}
    cycle["k"] = [cycle]
    return cycle


def long_cycle():
    top = [1]
    top.append(nest(top, 10, in_dict))
    return top


def cycle_below_the_root():
    cycle = [2]
    cycle.append((1, cycle))
    return {"a": [1, cycle]}


# ---------------------------------------------------------------------------
# Costs and heights, seen through the LIMIT and DEPTH boundaries

SHARED = [1]
SHARED_TEXT = "\u00e9" * 64

ROWS = [
    (None, 1, 0),
    (True, 2, 0),
    (False, 2, 0),
    (0, 9, 0),
    (1, 10, 0),
    (-1, 10, 0),
    (255, 10, 0),
    (256, 11, 0),
    (-256, 11, 0),
    (2**30 - 1, 13, 0),
    (2**30, 13, 0),
    (-(2**32), 14, 0),
    (2**64, 18, 0),
    (-(2**64) + 1, 17, 0),
    (1.0, 9, 0),
    (-0.0, 9, 0),
    ("", 9, 0),
    (b"", 9, 0),
    ([], 9, 0),
    ((), 9, 0),
    ({}, 9, 0),
    ("a", 10, 0),
    ("\x7f", 10, 0),
    ("\x80", 11, 0),
    ("\u00e9", 11, 0),
    ("\xff", 11, 0),
    ("\u07ff", 11, 0),
    ("\u0800", 12, 0),
    ("\u20ac", 12, 0),
    ("\uffff", 12, 0),
    ("\ud800", 12, 0),
    ("\udfff", 12, 0),
    ("a\ud800\u20ac", 16, 0),
    ("\U0001f600", 13, 0),
    ("\U0010ffff", 13, 0),
    ("\U00010000\ud800\u00e9a", 19, 0),
    ("\u00e9" * 100 + "a", 210, 0),
    ("\u20ac" * 100, 309, 0),
    ("\U0001f600" * 100, 409, 0),
    (b"abc", 12, 0),
    ([1, 2], 29, 1),
    ((1, 2), 29, 1),
    ({"a": 1}, 29, 1),
    ([SHARED, SHARED], 47, 2),
    ([SHARED_TEXT, SHARED_TEXT], 9 + 2 * 137, 1),
    ({"a": {"b": [None, True]}, "c": ()}, 9 + 10 + (9 + 10 + (9 + 1 + 2)) + 10 + 9, 3),
]


@pytest.mark.parametrize("value, cost, height", ROWS)
def test_cost_reaches_limit_exactly(pw, value, cost, height):
    assert model.limits_row(value) == (cost, height)
    # A bytes filler brings the list's cost to LIMIT exactly, then one past it.
    at_limit = [bytes(LIMIT - 18 - cost), value]
    assert_independent_copy(pw.independent_primitive_graph(at_limit), at_limit)
    assert pw.independent_primitive_graph([bytes(LIMIT - 17 - cost), value]) is pw.FALLBACK


@pytest.mark.parametrize("value, cost, height", ROWS)
def test_height_reaches_depth_exactly(pw, value, cost, height):
    deepest = nest(value, DEPTH - height)
    assert_independent_copy(pw.independent_primitive_graph(deepest), deepest)
    assert pw.independent_primitive_graph(nest(value, DEPTH - height + 1)) is pw.FALLBACK


def test_text_length_is_read_without_caching_an_encoding(pw):
    import ctypes

    text = "caf\u00e9 \u20ac \U0001f600" * 9
    cost = model.limits_row(text)[0]
    size = sys.getsizeof(text)
    assert pw.independent_primitive_graph([bytes(LIMIT - 18 - cost), text]) is not pw.FALLBACK
    assert sys.getsizeof(text) == size  # no UTF-8 form was cached on the string

    # A string that already caches its UTF-8 form costs the same.
    ctypes.pythonapi.PyUnicode_AsUTF8.restype = ctypes.c_char_p
    ctypes.pythonapi.PyUnicode_AsUTF8(ctypes.py_object(text))
    assert sys.getsizeof(text) > size
    assert pw.independent_primitive_graph([bytes(LIMIT - 18 - cost), text]) is not pw.FALLBACK
    assert pw.independent_primitive_graph([bytes(LIMIT - 17 - cost), text]) is pw.FALLBACK


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda n: "a" * n, id="ascii"),
        pytest.param(lambda n: "\u00e9" * (n // 2) + "a" * (n % 2), id="latin-1"),
        pytest.param(lambda n: "\ud800" * (n // 3) + "a" * (n % 3), id="surrogates"),
    ],
)
def test_large_text_at_limit(pw, make):
    text = make(LIMIT - 9)
    assert pw.independent_primitive_graph(text) is text
    del text
    assert pw.independent_primitive_graph(make(LIMIT - 8)) is pw.FALLBACK


@pytest.mark.parametrize("make", [lambda n: "a" * n, bytes], ids=["str", "bytes"])
def test_per_child_test_at_limit(pw, make):
    child = make(LIMIT - 18)
    result = pw.independent_primitive_graph([child])
    assert result == [child] and result[0] is child
    del child, result
    assert pw.independent_primitive_graph([make(LIMIT - 17)]) is pw.FALLBACK


def test_bytes_and_int_at_limit(pw):
    assert pw.independent_primitive_graph(bytes(LIMIT - 9)) is not pw.FALLBACK
    assert pw.independent_primitive_graph(bytes(LIMIT - 8)) is pw.FALLBACK
    for sign in (1, -1):
        number = sign * (1 << (8 * (LIMIT - 9) - 1))  # LIMIT - 9 bytes of magnitude
        assert pw.independent_primitive_graph(number) is number
        number <<= 1
        assert pw.independent_primitive_graph(number) is pw.FALLBACK
        del number


def test_running_cost_reaches_limit_over_several_children(pw):
    half = (LIMIT - 9) // 2 - 9
    rest = LIMIT - 9 - (9 + half) - 9
    value = [bytes(half), bytes(rest)]
    assert pw.independent_primitive_graph(value) is not pw.FALLBACK
    assert pw.independent_primitive_graph([bytes(half), bytes(rest + 1)]) is pw.FALLBACK
    assert pw.independent_primitive_graph([bytes(half), bytes(rest), None]) is pw.FALLBACK


@pytest.mark.parametrize("levels", range(6))
def test_doubling_chain_cost_counts_every_reference(pw, levels):
    cost = 19 * 2**levels - 9
    assert model.limits_row(doubling_chain(levels)) == (cost, levels)
    assert pw.independent_primitive_graph([bytes(LIMIT - 18 - cost), doubling_chain(levels)]) is not pw.FALLBACK
    assert pw.independent_primitive_graph([bytes(LIMIT - 17 - cost), doubling_chain(levels)]) is pw.FALLBACK


def test_doubling_chain_boundary(pw):
    # 24 distinct objects, an expanded size past LIMIT: declined by the cost ceiling.
    assert pw.independent_primitive_graph(doubling_chain(23)) is pw.FALLBACK
    gc.disable()
    try:
        value = doubling_chain(22)
        result = pw.independent_primitive_graph(value)
        node, original = result, value
        for level in range(22, 0, -1):
            assert type(node) is list and len(node) == 2 and node is not original
            assert level == 1 or node[0] is not node[1]
            node, original = node[1], original[1]
        assert node is original
        del result, node
    finally:
        gc.enable()


# ---------------------------------------------------------------------------
# Depth


def copied_or_declined(pw, value, accepted):
    result = pw.independent_primitive_graph(value)
    if accepted:
        assert_independent_copy(result, value)
    else:
        assert result is pw.FALLBACK


@pytest.mark.parametrize("wrap", [None, in_tuple, in_dict], ids=["list", "tuple", "dict"])
@pytest.mark.parametrize(
    "inner, levels, accepted",
    [
        (1, 32, True),
        (1, 33, False),
        ([], 32, True),  # 33 nested lists, the innermost empty
        ([], 33, False),
        ({}, 32, True),
        ((), 32, True),
        ((), 33, False),
        ({"a": 1}, 31, True),
        ({"a": 1}, 32, False),  # its key lies at depth 33
        ([None], 32, False),
    ],
)
def test_depth_boundaries(pw, wrap, inner, levels, accepted):
    value = nest(inner, levels, wrap or (lambda v: [v]))
    copied_or_declined(pw, value, accepted)


@pytest.mark.parametrize(
    "shared, make, accepted",
    [
        ([1], lambda s: [s, nest(s, 30)], True),
        ([1], lambda s: [s, nest(s, 31)], False),  # met again too deep
        ([1], lambda s: [nest(s, 31), s], False),  # met first too deep
        ([1], lambda s: [nest(s, 30), s], True),
        (nest(1, 5), lambda s: {"a": s, "b": nest(s, 26, in_tuple)}, True),
        (nest(1, 5), lambda s: {"a": s, "b": nest(s, 27, in_tuple)}, False),
        ({"k": (1,)}, lambda s: [s, [s, [s]]], True),
    ],
)
def test_shared_container_is_checked_again_where_met(pw, shared, make, accepted):
    value = make(shared)
    copied_or_declined(pw, value, accepted)


# ---------------------------------------------------------------------------
# Declined values


@pytest.mark.parametrize(
    "make",
    [self_list, list_tuple_list, self_dict, dict_list_dict, long_cycle, cycle_below_the_root],
)
def test_cycles_are_declined(pw, make):
    assert pw.independent_primitive_graph(make()) is pw.FALLBACK


def test_references_on_two_paths_are_no_cycle(pw):
    x = [1, (2,)]
    for value in ([x, x], [x, [x]], {"a": x, "b": (x, {"c": x})}):
        assert_independent_copy(pw.independent_primitive_graph(value), value)


PLACES = [
    pytest.param(lambda v: v, id="root"),
    pytest.param(lambda v: [1, v], id="list"),
    pytest.param(lambda v: ("a", v), id="tuple"),
    pytest.param(lambda v: {"a": 1, "k": v}, id="dict"),
    pytest.param(lambda v: {"k": [1, {"j": (v,)}]}, id="nested"),
    pytest.param(lambda v: nest(v, 32), id="depth-32"),
]


STRANGERS = [
    pytest.param(model.IntSub(1), id="int-subclass"),
    pytest.param(model.Colour.RED, id="int-enum"),
    pytest.param(model.FloatSub(1.5), id="float-subclass"),
    pytest.param(model.StrSub("a"), id="str-subclass"),
    pytest.param(model.BytesSub(b"a"), id="bytes-subclass"),
    pytest.param(model.ListSub([1]), id="list-subclass"),
    pytest.param(model.TupleSub((1,)), id="tuple-subclass"),
    pytest.param(model.Point(1, 2), id="namedtuple"),
    pytest.param(model.DictSub(a=1), id="dict-subclass"),
    pytest.param(collections.OrderedDict(a=1), id="ordered-dict"),
    pytest.param(collections.defaultdict(int), id="defaultdict"),
    pytest.param(set(), id="set"),
    pytest.param(frozenset([1]), id="frozenset"),
    pytest.param(bytearray(b"a"), id="bytearray"),
    pytest.param(memoryview(b"a"), id="memoryview"),
    pytest.param(1j, id="complex"),
    pytest.param(object(), id="object"),
    pytest.param(types.SimpleNamespace(), id="namespace"),
    pytest.param(range(3), id="range"),
    pytest.param(iter([]), id="iterator"),
    pytest.param(int, id="type"),
    pytest.param(math.nan, id="nan"),
    pytest.param(-math.nan, id="negative-nan"),
    pytest.param(math.inf, id="inf"),
    pytest.param(-math.inf, id="minus-inf"),
]

ODD_KEYS = [
    pytest.param(1, id="int"),
    pytest.param(True, id="bool"),
    pytest.param(None, id="none"),
    pytest.param(1.5, id="float"),
    pytest.param(b"k", id="bytes"),
    pytest.param((), id="tuple"),
    pytest.param(model.StrSub("k"), id="str-subclass"),
    pytest.param(model.Colour.RED, id="int-enum"),
]


@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("stranger", STRANGERS)
def test_kinds_outside_the_nine_are_declined(pw, place, stranger):
    assert pw.independent_primitive_graph(place(stranger)) is pw.FALLBACK


@pytest.mark.parametrize("place", PLACES)
def test_fallback_itself_is_declined(pw, place):
    assert pw.independent_primitive_graph(place(pw.FALLBACK)) is pw.FALLBACK


@pytest.mark.parametrize("place", PLACES[:-1])
@pytest.mark.parametrize("key", ODD_KEYS)
def test_keys_other_than_exact_str_are_declined(pw, place, key):
    assert pw.independent_primitive_graph(place({"a": 1, key: 2})) is pw.FALLBACK
    assert pw.independent_primitive_graph(place({key: "fine"})) is pw.FALLBACK


# ---------------------------------------------------------------------------
# The copy


@pytest.mark.parametrize("value", [None, True, 0, 2**100, -1.5, "", "\ud800x", b"\x00"], ids=repr)
def test_scalar_root_is_returned_itself(pw, value):
    assert pw.independent_primitive_graph(value) is value


def test_copy_shares_scalars_and_keys_only(pw):
    key = "".join(["ke", "y"])
    inner = [2, 3]
    value = [1, inner, {key: (4, [5])}]
    result = pw.independent_primitive_graph(value)
    assert_independent_copy(result, value)
    result[1].append(6)
    result[2][key][1].clear()
    assert value == [1, [2, 3], {key: (4, [5])}]


@pytest.mark.parametrize("kind", [list, tuple])
@pytest.mark.parametrize(
    "layout",
    ["c", "s", "cs", "sc", "scs", "csc", "sscss", "ccsscc", "s" * 300 + "c" + "s" * 300, "cs" * 50],
)
def test_runs_of_scalars_between_containers(pw, kind, layout):
    # Scalars are measured and copied in runs; a container child ends a run.
    scalars = iter([1, -(2**40), 2.5, "text", "caf\u00e9", b"raw", None, True, 2**70] * 200)
    value = kind([[i] if c == "c" else next(scalars) for i, c in enumerate(layout)])
    result = pw.independent_primitive_graph(value)
    assert_independent_copy(result, value)
    assert type(result) is kind and len(result) == len(layout)
    for got, original in zip(result, value):
        assert (got is original) == (type(original) is not list)


def test_empty_tuples_are_the_shared_one(pw):
    assert pw.independent_primitive_graph(tuple([])) is EMPTY_TUPLE
    result = pw.independent_primitive_graph([(), ((),), {"a": ()}])
    assert result[0] is EMPTY_TUPLE and result[1][0] is EMPTY_TUPLE and result[2]["a"] is EMPTY_TUPLE


def test_shared_container_becomes_distinct_copies(pw):
    inner = [1, {"a": []}]
    result = pw.independent_primitive_graph([inner, inner, (inner,)])
    assert result[0] is not result[1] and result[0] is not result[2][0]
    assert result[0] == result[1] == result[2][0] == inner


class Record:
    def __init__(self):
        self.a = [1]
        self.b = 2


def dict_with_holes():
    d = {"x": 1, "y": [2], "z": 3, "w": {"v": 4}}
    del d["x"], d["z"]
    d["x"] = [5]
    return d


@pytest.mark.parametrize(
    "make",
    [
        dict_with_holes,
        lambda: vars(Record()),  # a split-table dict
        lambda: dict.fromkeys("abcdefghijklmnopqrstuvwxyz" * 3, [1]),
        lambda: {str(i): i for i in range(1000)},
        lambda: {"only": "scalars", "n": 1, "f": 1.5, "b": b"", "t": (1, 2)},
        lambda: [[i] * (i % 4) for i in range(300)],
        lambda: tuple((i, [i]) for i in range(300)),
    ],
)
def test_dict_order_and_layouts(pw, make):
    value = make()
    result = pw.independent_primitive_graph(value)
    assert_independent_copy(result, value)
    if type(value) is dict:
        assert list(result) == list(value)


@settings(max_examples=300, deadline=None)
@given(model.primitive_values)
def test_primitive_values_copy_independently(value):
    agrees_with_model(value)


@settings(max_examples=300, deadline=None)
@given(model.near_primitive_values())
def test_values_near_the_edges_agree_with_the_model(value):
    agrees_with_model(value)


def recording(calls):
    def isfinite(x):
        calls.append(x)
        return math.isfinite(x)

    return isfinite


@settings(max_examples=300, deadline=None)
@given(model.near_primitive_values())
def test_rebound_isfinite_is_asked_what_the_model_asks(value):
    # With math rebound every float goes through a call, in the walk's order.
    asked, expected_asked = [], []
    saved = _pw.math
    _pw.math = types.SimpleNamespace(isfinite=recording(asked))
    try:
        result = _pw.independent_primitive_graph(value)
    finally:
        _pw.math = saved
    model.math = types.SimpleNamespace(isfinite=recording(expected_asked))
    try:
        expected = model.graph_model(value)
    finally:
        model.math = math
    assert [id(x) for x in asked] == [id(x) for x in expected_asked]
    if expected is model.DECLINED:
        assert result is _pw.FALLBACK
    else:
        assert_independent_copy(result, value)


@pytest.fixture(scope="module")
def documents():
    return {name: corpus.load(name) for name in DOCUMENTS}


@pytest.mark.parametrize("name", DOCUMENTS)
def test_documents_copy_independently(pw, documents, name):
    value = documents[name]
    assert_independent_copy(pw.independent_primitive_graph(value), value)
    assert pw.independent_primitive_graph([value, {1: 2}]) is pw.FALLBACK


# ---------------------------------------------------------------------------
# math.isfinite, looked up at each use


class Recorder:
    """An isfinite that records each float it is asked about."""

    def __init__(self, answer=math.isfinite):
        self.calls = []
        self.answer = answer

    def __call__(self, x):
        self.calls.append(x)
        return self.answer(x)


def fake_math(isfinite, kind):
    if kind == "module":
        fake = types.ModuleType("fake_math")
        fake.isfinite = isfinite
        return fake
    return types.SimpleNamespace(isfinite=isfinite)


MATH_KINDS = ["module", "namespace"]


@pytest.mark.parametrize("kind", MATH_KINDS)
def test_rebound_isfinite_is_called_once_per_distinct_float(pw, kind):
    a, b = 1.5, float("2.5")
    inner = [a, float("3.5")]
    value = [a, b, a, inner, inner, {"k": a}, (b, -0.0)]
    recorder = Recorder()
    pw.math = fake_math(recorder, kind)
    assert_independent_copy(pw.independent_primitive_graph(value), value)
    assert [id(x) for x in recorder.calls] == [id(a), id(b), id(inner[1]), id(value[6][1])]


def test_key_pass_comes_before_any_value(pw):
    recorder = Recorder()
    pw.math = fake_math(recorder, "module")
    assert pw.independent_primitive_graph({"a": 1.5, "b": [2.5], 3: 4}) is pw.FALLBACK
    assert recorder.calls == []
    assert pw.independent_primitive_graph([1.5, {"a": 2.5, None: 4}]) is pw.FALLBACK
    assert recorder.calls == [1.5]


@pytest.mark.parametrize(
    "answer, accepted",
    [(True, True), (1, True), ("yes", True), ([0], True), (False, False), (0, False), ("", False), (None, False)],
)
def test_rebound_isfinite_answer_is_taken_by_truth(pw, answer, accepted):
    pw.math = fake_math(lambda x: answer, "namespace")
    nan = math.nan
    result = pw.independent_primitive_graph([1, [nan]])
    if accepted:
        assert result == [1, [result[1][0]]] and result[1][0] is nan
    else:
        assert result is pw.FALLBACK


def test_real_isfinite_under_another_math(pw):
    pw.math = fake_math(math.isfinite, "namespace")
    assert pw.independent_primitive_graph([1.5, math.inf]) is pw.FALLBACK
    assert pw.independent_primitive_graph([1.5, 1e308]) == [1.5, 1e308]


class CountingMath:
    """A math whose isfinite attribute is computed at each read."""

    def __init__(self):
        self.reads = 0

    def __getattr__(self, name):
        self.reads += 1
        return math.isfinite


def test_math_and_isfinite_are_read_per_float(pw):
    counting = CountingMath()
    pw.math = counting
    a = 1.5
    assert pw.independent_primitive_graph([a, 2.5, a, [a]]) is not pw.FALLBACK
    assert counting.reads == 2


@pytest.mark.parametrize("kind", MATH_KINDS)
def test_isfinite_rebound_during_the_walk(pw, kind):
    later = Recorder()
    fake = fake_math(None, kind)

    def first(x):
        fake.isfinite = later
        return True

    fake.isfinite = first
    pw.math = fake
    value = [1.5, [2.5], 3.5]
    assert_independent_copy(pw.independent_primitive_graph(value), value)
    assert later.calls == [2.5, 3.5]


def test_math_rebound_during_the_walk(pw):
    later = Recorder()

    def first(x):
        pw.math = fake_math(later, "module")
        return True

    pw.math = fake_math(first, "module")
    a = 2.5
    assert pw.independent_primitive_graph([1.5, a, a, [3.5]]) is not pw.FALLBACK
    assert later.calls == [a, 3.5]


def test_math_deleted(pw, monkeypatch):
    del pw.math
    assert pw.independent_primitive_graph([1, "a", None]) == [1, "a", None]
    with pytest.raises(NameError) as info:
        pw.independent_primitive_graph([1, [1.5]])
    assert str(info.value) == "name 'math' is not defined"
    assert module_entries(info.value) == [GRAPH, LIMITS, LIMITS, LIMITS]
    recorder = Recorder()
    monkeypatch.setattr(builtins, "math", fake_math(recorder, "namespace"), raising=False)
    assert pw.independent_primitive_graph([1.5]) == [1.5]
    assert recorder.calls == [1.5]


def test_math_deleted_by_isfinite_is_missed_by_the_next_float(pw):
    def first(x):
        del pw.math
        return True

    pw.math = fake_math(first, "module")
    a = 1.5
    assert pw.independent_primitive_graph([a, [a]]) == [a, [a]]  # met again: no lookup
    pw.math = fake_math(first, "module")
    with pytest.raises(NameError, match="name 'math' is not defined"):
        pw.independent_primitive_graph([a, 2.5])


class Boom(Exception):
    pass


def raise_boom(x):
    raise Boom(x)


class BadTruth:
    def __bool__(self):
        raise Boom("truth")


@pytest.mark.parametrize("isfinite", [raise_boom, lambda x: BadTruth()], ids=["raises", "bad-truth"])
def test_isfinite_exception_propagates_and_leaves_nothing_behind(pw, isfinite):
    shared = [[1.5], {"k": (2,)}]
    value = [shared, [shared]]
    pw.math = fake_math(isfinite, "module")
    with pytest.raises(Boom) as info:
        pw.independent_primitive_graph(value)
    assert module_entries(info.value) == [GRAPH, LIMITS, LIMITS, LIMITS, LIMITS]
    pw.math = math
    # The containers that were on the path when it raised are no cycle now.
    assert_independent_copy(pw.independent_primitive_graph(value), value)
    assert_independent_copy(pw.independent_primitive_graph([value, value]), [value, value])


# ---------------------------------------------------------------------------
# FALLBACK, looked up at each use


def test_rebound_fallback(pw):
    marker = ["marker"]
    pw.FALLBACK = marker
    assert pw.independent_primitive_graph([1, set()]) is marker
    assert pw.independent_primitive_graph([1, marker]) == [1, marker]
    assert pw.independent_primitive_graph({1: 2}) is marker


@pytest.mark.parametrize(
    "value, entries",
    [
        (None, [GRAPH]),  # the driver compares the root's row
        ([], [GRAPH]),
        (set(), [GRAPH, LIMITS]),  # declined where it is returned
        ([1], [GRAPH, LIMITS]),  # the child's row is compared
        ([[{1: 2}]], [GRAPH, LIMITS, LIMITS, LIMITS]),
        (nest(1, 33), [GRAPH] + [LIMITS] * 34),
    ],
)
def test_deleted_fallback(pw, value, entries):
    del pw.FALLBACK
    with pytest.raises(NameError) as info:
        pw.independent_primitive_graph(value)
    assert str(info.value) == "name 'FALLBACK' is not defined"
    assert module_entries(info.value) == entries


def test_fallback_from_builtins(pw, monkeypatch):
    marker = object()
    del pw.FALLBACK
    monkeypatch.setattr(builtins, "FALLBACK", marker, raising=False)
    assert pw.independent_primitive_graph([1, 1j]) is marker
    assert pw.independent_primitive_graph([1]) == [1]


def test_fallback_changed_by_isfinite(pw):
    marker = object()

    def rebind(x):
        pw.FALLBACK = marker
        return True

    pw.math = fake_math(rebind, "module")
    # The comparison after the first child reads FALLBACK before isfinite runs.
    assert pw.independent_primitive_graph([1, 1.5, [set()]]) is marker

    def delete(x):
        del pw.FALLBACK
        return True

    pw.FALLBACK = object()
    pw.math = fake_math(delete, "module")
    with pytest.raises(NameError) as info:
        pw.independent_primitive_graph([1, [1.5], 2])
    assert str(info.value) == "name 'FALLBACK' is not defined"
    assert module_entries(info.value) == [GRAPH, LIMITS, LIMITS]


# ---------------------------------------------------------------------------
# References, memory, stack


@pytest.mark.parametrize(
    "value, isfinite",
    [
        ({"a": [1, 2.5, "x"], "b": (b"y", None)}, math.isfinite),
        ([[1], {"a": 2.5}, set()], math.isfinite),
        ([[1, "x"], 2.5], raise_boom),
    ],
    ids=["accepted", "declined", "raising"],
)
def test_no_leaks(pw, value, isfinite):
    pw.math = fake_math(isfinite, "module")
    children = list(value.values() if type(value) is dict else value)
    pieces = [value, *children, pw.FALLBACK, pw.math.isfinite]

    def run():
        try:
            pw.independent_primitive_graph(value)
            pw.independent_primitive_graph([value, value])
        except Boom:
            pass

    growth = measure_growth(run, pieces, rounds=200, warm_up=20)
    assert growth.refs == [0] * len(pieces), growth
    assert growth.traced < 10_000, growth


def test_deepest_values_on_a_small_thread_stack():
    outcome = run_python_report(
        """
        import kelvaroth.drummelin.qez._primitive_walk as pw
        from support import SMALL_STACK, in_thread, nest

        results = []
        def work():
            for wrap in (lambda v: [v], lambda v: (v,), lambda v: {"k": v}):
                for levels, inner in ((32, 1.5), (33, 1.5), (32, []), (31, {"a": "b"})):
                    value = nest(inner, levels, wrap)
                    result = pw.independent_primitive_graph(value)
                    results.append("declined" if result is pw.FALLBACK else result == value)

        in_thread(work, SMALL_STACK)
        report(results)
        """
    )
    assert outcome == [True, "declined", True, True] * 3


@pytest.mark.skipif(under_sanitizer(), reason="the sanitizer needs the address space")
def test_memory_exhaustion_raises_memory_error():
    outcome = run_python_report(
        """
        import resource
        import kelvaroth.drummelin.qez._primitive_walk as pw

        value = [[i, [i]] for i in range(300_000)]
        used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (used + 8 * 2**20, hard))
        failure = None
        try:
            pw.independent_primitive_graph(value)
        except MemoryError as exc:
            failure = exc
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        first = failure and [type(failure).__name__, entries(failure)[-1]]
        report([first, pw.independent_primitive_graph(value) == value])
        """
    )
    assert outcome == [["MemoryError", f"{NAME}.clone"], True]
