"""The benchmark's own yardsticks: its pure-Python digest and the checks that judge results.

A wrong yardstick would make the benchmark cry mismatch at a correct module, or
pass a wrong one, so these are held against the independent model.
"""

import pytest
from hypothesis import given

import model
from bench import reference, run

@given(model.primitive_values)
def test_reference_form_is_the_models(value):
    assert reference.canonical_form(value) == model.canonical_form(value)


def _nest_in_dicts(levels, inner):
    for key in "dcba"[:levels]:
        inner = {key: inner}
    return inner


LONG = [0] * 257


@pytest.mark.parametrize(
    "value, large",
    [
        ([0] * 256, False),
        (LONG, True),
        (tuple(LONG), True),
        ([LONG], False),
        ({"k": LONG}, True),
        (_nest_in_dicts(3, LONG), True),
        (_nest_in_dicts(4, LONG), False),
        ({"a": [LONG]}, False),
        ({str(i): i for i in range(100_000)}, False),
        ("x" * 1000, False),
    ],
)
def test_large_path_label(value, large):
    assert reference.takes_large_path(value) is large


@pytest.mark.parametrize(
    "original, copied, problem",
    [
        ((1, [2]), [1, [2]], "tuple became list"),
        ([True], [1], "bool became int"),
        ([0.0], [-0.0], "0.0 became -0.0"),
        ({"a": 1, "b": 2}, {"b": 2, "a": 1}, "key order changed"),
        ({"a": b"x"}, {"a": "x"}, "value['a']: bytes became str"),
        ([[1, 2]], [[1]], "length 2 became 1"),
    ],
)
def test_first_difference_finds_what_a_round_trip_loses(original, copied, problem):
    assert problem in run.first_difference(original, copied)


def test_first_difference_accepts_an_exact_copy():
    value = {"a": [1, 2.5, (None, b"\x00")], "b": {"c": "\U0001f600"}}
    assert run.first_difference(value, model.clone_model(value)) is None


def test_independence_accepts_the_models_copy():
    shared = [1, "x"]
    value = {"a": [shared, shared], "b": (shared, ()), "c": "text"}
    assert run.independence_problem(value, model.clone_model(value)) is None


def test_independence_finds_a_container_of_the_input():
    inner = [1]
    value = [inner, 2]
    assert "the input's own list" in run.independence_problem(value, [inner, 2])


def test_independence_finds_a_container_held_twice():
    value = [[1], [1]]
    twice = [1]
    assert "held twice" in run.independence_problem(value, [twice, twice])


def test_independence_finds_a_copied_scalar():
    text = "".join(["ab", "cd"])
    copied = "".join(["a", "bcd"])
    assert "was copied" in run.independence_problem([text], [copied])
