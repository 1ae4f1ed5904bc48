"""Which objects the two walks (the copy's and the digest's) remember, where
nothing can run Python code. These fail when a reference-count threshold is
off by one: a container held by exactly two parents is measured twice, or a
doubling chain is expanded."""

import gc
import math
import types

import pytest

from support import nest, traced_peak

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
