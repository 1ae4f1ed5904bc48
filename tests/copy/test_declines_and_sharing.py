"""independent_primitive_graph where nothing can run Python code: the walk and
the copy fused into one pass, its release of a partial copy on a decline, its
hand-over to the two passes at the first container met twice; and the
reference-count thresholds that decide which objects the walks remember."""

import gc
import math
import sys
import types

import pytest

from support import assert_independent_copy, nest, traced_peak


WRAPS = {
    "list": lambda v: [v],
    "tuple": lambda v: (v,),
    "dict": lambda v: {"k": v},
}
# Two references to one value, each through a different way in.
PAIRS = {
    "list": lambda v: [v, v],
    "tuple": lambda v: (v, v),
    "dict": lambda v: {"a": v, "b": v},
    "dict and list": lambda v: {"a": v, "b": [v]},
}


def large_value(n=2000):
    """Lists, tuples and dicts over scalars that are not immortal, so that
    their reference counts show every reference a call keeps."""
    return [
        {"text": f"s{i}", "pair": (float(i) + 0.5, 10**6 + i), "row": [b"b%d" % i, f"t{i}"]}
        for i in range(n)
    ]


def scalars(value):
    found = []

    def walk(item):
        if type(item) is dict:
            for key, child in item.items():
                found.append(key)
                walk(child)
        elif type(item) in (list, tuple):
            for child in item:
                walk(child)
        else:
            found.append(item)

    walk(value)
    return found


# The first leaf of the walk is value[0]'s first key, "text", with its str;
# the last one is the last element of value[-1]["row"].
def at_first_leaf(value, stranger):
    value[0] = {"text": stranger, **{k: v for k, v in value[0].items() if k != "text"}}


def at_last_leaf(value, stranger):
    value[-1]["row"] = [*value[-1]["row"], stranger]


STRANGERS = {
    "nan": lambda: float("nan"),
    "infinity": lambda: -math.inf,
    "set": lambda: {1},
    "int key": lambda: {"ok": 1, 2: 3},
    "str subclass key": lambda: {type("Name", (str,), {})("k"): 1},
    "too deep": lambda: nest(1, 40),
    "subclass": lambda: type("Row", (list,), {})([1]),
}


@pytest.mark.parametrize("place", [at_first_leaf, at_last_leaf], ids=["first leaf", "last leaf"])
@pytest.mark.parametrize("stranger", STRANGERS.values(), ids=STRANGERS.keys())
def test_decline_releases_the_partial_copy(pw, place, stranger):
    value = large_value()
    place(value, stranger())
    leaves = scalars(value)
    counts = [sys.getrefcount(leaf) for leaf in leaves]
    gc.collect()
    tracked = len(gc.get_objects())
    for _ in range(3):
        assert pw.independent_primitive_graph(value) is pw.FALLBACK
    # Every container copied holds some of the scalars: a partial copy kept
    # anywhere shows in their counts.
    assert [sys.getrefcount(leaf) for leaf in leaves] == counts
    assert len(gc.get_objects()) <= tracked + 2


def test_value_just_within_the_ceilings_is_copied(pw):
    # The same value with nothing declined in it: the decline above is the
    # stranger's, not the size's or the depth's.
    value = large_value()
    value[-1]["row"] = [*value[-1]["row"], nest(1, 29)]
    assert_independent_copy(pw.independent_primitive_graph(value), value)


@pytest.mark.parametrize("containers", [1, 16, 17, 40])
def test_dict_with_many_container_values_is_copied_whole(pw, containers):
    # The copy revisits the entries it noted holding containers, and past a
    # few of them the whole table; scalars between them must stay as shared.
    value = {}
    for i in range(containers):
        value[f"s{i}"] = f"text {i}"
        value[f"c{i}"] = [i, {"k": (i, [i])}] if i % 2 else (f"t{i}", [float(i)])
    value["last"] = None
    copy = pw.independent_primitive_graph(value)
    assert_independent_copy(copy, value)
    assert list(copy) == list(value)


def sharing_near_the_end(kind, depth, n=1000):
    """A value whose first container is met again only as its last node, at
    `depth` (the depth of the first meeting is 2)."""
    shared = WRAPS[kind]([1.5, "x", (2, b"y")])
    body = [[i, f"v{i}"] for i in range(n)]
    return [[shared], *body, nest(shared, depth - 1)]


@pytest.mark.parametrize("kind", WRAPS)
@pytest.mark.parametrize("depth, accepted", [(1, True), (2, True), (29, True), (30, False)])
def test_first_container_shared_only_near_the_end(pw, kind, depth, accepted):
    # `shared` has height 3: met again at depth 29 it reaches 32, at 30 it
    # reaches past the ceiling.
    value = sharing_near_the_end(kind, depth)
    result = pw.independent_primitive_graph(value)
    if accepted:
        assert_independent_copy(result, value)
    else:
        assert result is pw.FALLBACK


@pytest.mark.parametrize("kind", WRAPS)
def test_cycle_near_the_end_is_declined(pw, kind):
    value = [[i, f"v{i}"] for i in range(1000)]
    inner = WRAPS[kind]([])
    value.append(inner)
    (inner["k"] if kind == "dict" else inner[0]).append(value)
    try:
        assert pw.independent_primitive_graph(value) is pw.FALLBACK
        assert pw.independent_primitive_graph([1, inner]) is pw.FALLBACK
    finally:
        value.clear()


def root_cycles():
    as_list = [1]
    as_list.append([as_list])
    as_dict = {"k": 1}
    as_dict["x"] = [as_dict]
    holder = [1]
    as_tuple = (holder,)
    holder.append(as_tuple)
    return {"list": as_list, "dict": as_dict, "tuple": as_tuple}


@pytest.mark.parametrize("kind", WRAPS)
def test_root_met_again_is_a_cycle(pw, kind):
    value = root_cycles()[kind]
    assert pw.independent_primitive_graph(value) is pw.FALLBACK


# ---------------------------------------------------------------------------
# Which objects the walks remember. These fail when a reference-count
# threshold is off by one: a container held by exactly two parents is
# measured twice, or a doubling chain is expanded.


def counting_math():
    calls = []

    def isfinite(x):
        calls.append(x)
        return math.isfinite(x)

    return types.SimpleNamespace(isfinite=isfinite), calls


def twice_shared_floats(kind, first_depth):
    """A container of two floats held by exactly two parents: first met at
    `first_depth`, then again at depth 1. No other reference to it is left."""
    shared = WRAPS[kind]([float("1.5"), float("2.5")])
    return [nest(shared, first_depth - 1), shared]


@pytest.mark.parametrize("operation", ["independent_primitive_graph", "whole_body_digest"])
@pytest.mark.parametrize("kind", WRAPS)
@pytest.mark.parametrize("first_depth", [1, 29])
def test_container_shared_by_two_parents_is_measured_once(pw, operation, kind, first_depth):
    value = twice_shared_floats(kind, first_depth)
    pw.math, calls = counting_math()
    result = getattr(pw, operation)(value)
    assert result is not pw.FALLBACK
    assert len(calls) == 2, calls


@pytest.mark.parametrize("operation", ["independent_primitive_graph", "whole_body_digest"])
@pytest.mark.parametrize("kind", WRAPS)
def test_remembered_container_is_declined_where_met_too_deep(pw, operation, kind):
    # Height 12, its floats first: accepted at depth 1, then met at depth 25,
    # where its floats would still be asked about but its deepest node would
    # lie at 37.
    shared = WRAPS[kind]([float("1.5"), float("2.5"), nest(1, 10)])
    value = [shared, nest(shared, 24)]
    del shared
    pw.math, calls = counting_math()
    assert getattr(pw, operation)(value) is pw.FALLBACK
    assert len(calls) == 2, calls


@pytest.mark.parametrize("operation", ["independent_primitive_graph", "whole_body_digest"])
@pytest.mark.parametrize("kind", PAIRS)
def test_doubling_chain_is_walked_once_per_distinct_object(pw, operation, kind):
    # 2**14 references to one list through 14 distinct containers ask no
    # more than 2 references through one. The float in the list has no other
    # reference, so it is asked about each time the list is walked.
    pw.math, calls = counting_math()
    counts = []
    for levels in (1, 14):
        calls.clear()
        value = nest([float("1.5")], levels, PAIRS[kind])
        assert getattr(pw, operation)(value) is not pw.FALLBACK
        counts.append(len(calls))
    assert counts[1] == counts[0]


# Nothing runs Python code in these calls, so the work shows in memory: a walk
# that expanded the chain would build tens of thousands of copies.
DECLINED_CHAINS = {
    "a set after it": lambda pair: [nest(1, 16, pair), {2}],
    "expanded past the cost ceiling": lambda pair: nest(1, 23, pair),
}


@pytest.mark.parametrize("kind", PAIRS)
@pytest.mark.parametrize("case", DECLINED_CHAINS)
def test_declined_doubling_chain_is_not_copied(pw, kind, case):
    value = DECLINED_CHAINS[case](PAIRS[kind])
    gc.collect()
    result, peak = traced_peak(lambda: pw.independent_primitive_graph(value))
    assert result is pw.FALLBACK
    assert peak < 64 * 1024
