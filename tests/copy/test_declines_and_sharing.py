"""independent_primitive_graph where nothing can run Python code: the walk and
the copy fused into one pass, its release of a partial copy on a decline, and
its hand-over to the two passes at the first container met twice."""

import gc
import math
import sys

import pytest

from support import assert_independent_copy, nest

WRAPS = {
    "list": lambda v: [v],
    "tuple": lambda v: (v,),
    "dict": lambda v: {"k": v},
}


def large_value(n=2000):
    """Lists, tuples and dicts over scalars that are not immortal, so that
    their reference counts show every reference a call keeps."""
    return [{"text": f"s{i}", "pair": (float(i) + 0.5, 10**6 + i), "row": [b"b%d" % i, f"t{i}"]} for i in range(n)]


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
