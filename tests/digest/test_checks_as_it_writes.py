"""The one pass that validates as it writes, where nothing can run Python code:
it must decline exactly what the pre-pass declines, hand every value that
holds a container twice to the pre-pass, and give what the interpreter's
path (forced by rebinding `json`) gives."""

import math
import traceback

import pytest

import model
from digest_paths import RecordingHashlib, json_proxy, sha
from model import DictSub, IntSub, StrSub
from support import doubling_chain, nest


def outcome(pw, value):
    """What whole_body_digest(value) gives, or the text of the ValueError it raises."""
    try:
        return pw.whole_body_digest(value)
    except ValueError as error:
        return f"ValueError: {error}"


def both_paths(pw, value):
    """The outcome with the module's globals as seen, then with `json` rebound
    (the pre-pass, the digest object and json.dumps)."""
    native = outcome(pw, value)
    saved = pw.json
    pw.json = json_proxy()
    try:
        return native, outcome(pw, value)
    finally:
        pw.json = saved


def nest_dicts(levels, inner):
    return nest(inner, levels, lambda value: {"k": value})


def self_inside(wrap):
    outer = [1.5, "x" * 100]
    outer.append(wrap(outer))
    return outer


LONG = [i if i % 2 else f"s{i}" for i in range(5000)]

CASES = {
    # declined at the very last leaf written
    "nan last in a list": lambda: LONG + [math.nan],
    "inf last in a tuple": lambda: tuple(LONG) + (-math.inf,),
    "stranger at the last key": lambda: {**{f"k{i}": i for i in range(3000)}, "zz": {1, 2}},
    "int key after all str keys": lambda: {**{f"k{i}": [i] for i in range(3000)}, 5: 1},
    "str subclass key": lambda: [LONG, {StrSub("k"): 1}],
    "subclass leaf": lambda: [LONG, IntSub(3)],
    "dict subclass": lambda: [LONG, DictSub(a=1)],
    # the depth limit, with scalars, empty containers and dicts
    "int at depth 32": lambda: nest(7, 32),
    "int at depth 33": lambda: nest(7, 33),
    "empty list at depth 32": lambda: nest([], 32),
    "empty list at depth 33": lambda: nest([], 33),
    "empty dict at depth 33": lambda: nest([{}], 32),
    "dicts to depth 32": lambda: nest_dicts(32, None),
    "dicts to depth 33": lambda: nest_dicts(33, None),
    "long list at depth 31": lambda: nest(LONG[:300], 31),
    "long list at depth 32": lambda: nest(LONG[:300], 32),
    # containers met twice: the pre-pass decides
    "shared list": lambda: [LONG[:10]] * 2,
    "shared late, shallow and deep": lambda: (lambda s: [LONG, s, nest(s, 30)])([1]),
    "shared too deep at its second place": lambda: (lambda s: [LONG, s, nest(s, 31)])([1]),
    "cycle through a list": lambda: [LONG, self_inside(lambda outer: [outer])],
    "cycle through a dict": lambda: [LONG, self_inside(lambda outer: {"back": outer})],
    "argument inside itself": lambda: self_inside(lambda outer: (outer,)),
    "shared empty containers": lambda: (lambda e, d: [e, e, d, d, (e, d)])([], {}),
    # an int too long for its text: an error, unless something declines
    "long int alone": lambda: [10**5000],
    "long int, then nan": lambda: [10**5000, math.nan],
    "nan, then long int": lambda: [math.nan, 10**5000],
}


@pytest.mark.parametrize("make", CASES.values(), ids=CASES.keys())
def test_same_answer_as_the_interpreter_path(pw, make):
    value = make()
    try:
        expected = model.digest_model(value)
    except ValueError as error:  # the model's own str() of the long int
        expected = f"ValueError: {error}"
    native, interpreter = both_paths(pw, value)
    assert native == interpreter
    assert native == (pw.FALLBACK if expected is model.DECLINED else expected)


def test_a_container_held_from_outside_is_no_share(pw):
    inner = [LONG[:50]] * 1  # held by `inner` and by the value
    value = {"a": inner, "b": [2.5]}
    assert pw.whole_body_digest(value) == sha(model.canonical_form(value))


@pytest.mark.parametrize("fallback", [0, 1, 2, None, "FALLBACK"])
@pytest.mark.parametrize("value", [5, [5], [[5]], {"a": [[5]]}, [math.nan]], ids=repr)
def test_fallback_bound_to_a_height(pw, fallback, value):
    # Heights are compared with FALLBACK by identity, so a FALLBACK that is a
    # small int declines every value of that height.
    pw.FALLBACK = fallback
    native, interpreter = both_paths(pw, value)
    assert native == interpreter


def test_shared_value_declined_at_its_end_is_declined_without_expanding(pw):
    # Written out, the chain's form is about 2**31 leaves: only the pre-pass,
    # which walks each distinct container once, gets to the NaN.
    value = [doubling_chain(31, [0]), math.nan]
    assert pw.whole_body_digest(value) is pw.FALLBACK
    value = {"a": doubling_chain(31, [0]), "b": {1: 2}}
    assert pw.whole_body_digest(value) is pw.FALLBACK


def module_entries(exc):
    names = [frame.name for frame in traceback.extract_tb(exc.__traceback__)]
    return [name for name in names if name.startswith("kelvaroth.")]


@pytest.mark.parametrize(
    "value",
    [[10**5000], {"k": (1, 10**5000)}, [None] * 300 + [[10**5000]], {"a": [[0]] * 300, "b": -(10**5000)}],
    ids=["small", "small dict", "large", "large dict"],
)
def test_failures_carry_the_entries_of_the_digest_object_path(pw, value):
    with pytest.raises(ValueError) as native:
        pw.whole_body_digest(value)
    pw.hashlib = RecordingHashlib()  # the digest object, with the same native rendering
    with pytest.raises(ValueError) as digest_object:
        pw.whole_body_digest(value)
    assert str(native.value) == str(digest_object.value)
    assert module_entries(native.value) == module_entries(digest_object.value)
