"""The public digest, form and copy: the native answer where there is one,
the pure-Python path where the native functions decline or cannot be
imported, and for what the typed form cannot express a PrimitiveError that
names the kind and where it sits."""

import collections
import hashlib
import math
import os
import pickle
import sys
import traceback
import types
import warnings

import pytest
from hypothesis import given
from hypothesis import strategies as st

import kelvaroth.drummelin.qez as qez
import kelvaroth.drummelin.qez._primitive_walk as _pw
import model
from kelvaroth.drummelin.qez import _pure
from model import LIMIT, BytesSub, Colour, DictSub, FloatSub, IntSub, ListSub, Point, StrSub, TupleSub, canonical_form
from support import assert_independent_copy, cyclic_list, mutual_lists, run_python_report, traced_peak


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
    "escapes": 'a"b\\c\n\t\x00\x7f\u00e9\uffff\U0001f600\ud800/',
    "bytes": bytes(range(256)),
    "empty containers": [(), [], {}],
    "tuple": (1, ("a", (2.5,))),
    "dict order": {"b": 1, "a": None, "": 2, "\uffff": 3, "\U0001f600": 4, "B": 5},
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


@pytest.mark.parametrize("marker", [object(), b"\x00" * 32, "0" * 64], ids=["object", "bytes", "hex text"])
def test_decline_with_a_rebound_fallback(pw, marker):
    # Even a FALLBACK that looks like a digest is a decline.
    pw.FALLBACK = marker
    value = nest(40, [1])
    assert pw.whole_body_digest(value) is marker
    assert qez.digest(value).hex() == qez.hexdigest(value) == sha(canonical_form(value))
    assert_independent_copy(qez.independent_copy(value), value)


class Hexdigest:
    """A stand-in for hashlib whose digest objects give `result` as their hex digest."""

    def __init__(self, result):
        self.result = result

    def sha256(self):
        return types.SimpleNamespace(update=lambda data: None, hexdigest=lambda: self.result)


@pytest.mark.parametrize(
    "result, expected",
    [
        ("ab" * 32, bytes.fromhex("ab" * 32)),
        ("AB" * 32, bytes.fromhex("ab" * 32)),  # what bytes.fromhex takes
        (b"\xab" * 32, TypeError),  # bytes from hexdigest() are no digest
        ("not hex", ValueError),
    ],
)
def test_digest_of_what_a_rebound_hashlib_gives(pw, result, expected):
    # digest() is bytes.fromhex() of what the native digest returned, as the
    # engine's own bytes are where it hashed the value itself.
    pw.hashlib = Hexdigest(result)
    assert pw.whole_body_digest([1]) is result
    if isinstance(expected, bytes):
        assert qez.digest([1]) == expected
    else:
        with pytest.raises(expected):
            qez.digest([1])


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
    (
        nest(1_000, math.nan),
        ValueError,
        "value" + "[0]" * 10 + "...(980 more)..." + "[0]" * 10 + ": float nan",
        (0,) * 1_000,
    ),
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
    # The Python walk alone, as where there is no native module (which would
    # take the shared part whole).
    seen = []
    monkeypatch.setattr(_pure, "math", types.SimpleNamespace(isfinite=lambda x: seen.append(x) or True))
    value = [1.5]
    for _ in range(20):  # 2**20 floats in the expanded value, one list around one
        value = [value, value]
    for function in (_pure.digest, _pure.canonical_form, _pure.independent_copy):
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


# ---------------------------------------------------------------------------
# The public names: digest and hexdigest of the form, the form itself, the
# copy and its deprecated alias.

ALL = [
    "PrimitiveError",
    "PrimitiveTypeError",
    "PrimitiveValueError",
    "__version__",
    "canonical_form",
    "digest",
    "get_num_threads",
    "hexdigest",
    "independent_copy",
    "set_num_threads",
]


def test_public_names():
    assert sorted(qez.__all__) == ALL
    for name in ALL:
        assert getattr(qez, name) is not None
    for function in (qez.digest, qez.hexdigest, qez.canonical_form, qez.independent_copy, qez.set_num_threads):
        assert len(function.__doc__.splitlines()) > 10, function.__name__


@pytest.mark.parametrize(
    "count, error, message",
    [
        (-1, ValueError, "count must be at least 0, not -1"),
        (1.0, TypeError, "count must be an int or None, not float"),
        (True, TypeError, "count must be an int or None, not bool"),
        ("2", TypeError, "count must be an int or None, not str"),
    ],
)
def test_a_cap_on_threads_that_is_no_count(count, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        qez.set_num_threads(count)
    assert qez.get_num_threads() == len(os.sched_getaffinity(0))  # unchanged


def test_the_cap_on_threads_without_the_native_module():
    got = run_python_report(
        """
        import sys
        sys.modules[NAME] = None
        import kelvaroth.drummelin.qez as qez

        qez.set_num_threads(1)
        capped = qez.get_num_threads()
        qez.set_num_threads(None)
        report([capped, qez.get_num_threads(), qez.digest([1]).hex()])
        """
    )
    assert got == [1, len(os.sched_getaffinity(0)), qez.digest([1]).hex()]


def test_docstring_examples():
    import doctest

    results = doctest.testmod(qez, optionflags=doctest.ELLIPSIS)
    assert results.failed == 0 and results.attempted >= 8


FORMS = {**ACCEPTED, "1, 1.0, True": [1, 1.0, True], "tuple and list": ((), []), "deep": nest(100, {"k": -(2**70)})}


def assert_form_and_digests(value):
    form = qez.canonical_form(value)
    assert type(form) is bytes and form == canonical_form(value)
    result = qez.digest(value)
    assert type(result) is bytes and result == hashlib.sha256(form).digest()
    assert qez.hexdigest(value) == result.hex() == hashlib.sha256(form).hexdigest()


@pytest.mark.parametrize("value", FORMS.values(), ids=FORMS.keys())
def test_form_and_digests(value):
    assert_form_and_digests(value)


@given(model.primitive_values, st.integers(0, 40))
def test_form_and_digests_agree_with_the_model(value, levels):
    assert_form_and_digests(nest(levels, value))


DIFFERENT = {
    "1, 1.0, True": [1, 1.0, True],
    "tuple, list": [(1,), [1]],
    "0.0, -0.0": [0.0, -0.0],
    "str, bytes": ["a", b"a"],
    "lone surrogates, out of order, the character": ["\ud83d", "\ude00", "\ude00\ud83d", "\U0001f600"],
}


@pytest.mark.parametrize("values", DIFFERENT.values(), ids=DIFFERENT.keys())
def test_equal_values_of_other_kinds_differ(values):
    assert len({qez.digest(value) for value in values}) == len(values)


def test_what_does_not_change_the_digest():
    shared = [1, "x"]
    assert qez.digest({"b": 1, "a": 2}) == qez.digest({"a": 2, "b": 1})
    assert qez.digest([shared, shared]) == qez.digest([shared, list(shared)])
    # JSON's escapes write a character past U+FFFF as its surrogate pair.
    assert qez.digest("\ud83d\ude00") == qez.digest("\U0001f600")


def test_independent_copy():
    shared = {"k": [1.5, b"x"]}
    value = [shared, (shared, "s"), ()]
    result = qez.independent_copy(value)
    assert_independent_copy(result, value)
    assert result[0] is not result[1][0]  # copied at each reference


def test_copy_is_a_deprecated_alias_warning_once_per_call_site():
    value = {"a": [1, (2,)]}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("default")
        for _ in range(3):
            first = qez.copy(value)
        second = qez.copy(value)
    assert [w.category for w in caught] == [DeprecationWarning] * 2
    assert {w.filename for w in caught} == {__file__}  # blamed on the caller
    assert "independent_copy" in str(caught[0].message)
    assert_independent_copy(first, value)
    assert_independent_copy(second, value)
    assert "copy" not in qez.__all__
    with pytest.warns(DeprecationWarning), pytest.raises(qez.PrimitiveTypeError, match=r"^value\[0\]: set"):
        qez.copy([set()])


# ---------------------------------------------------------------------------
# The exceptions


@pytest.mark.parametrize("error, base", [(qez.PrimitiveTypeError, TypeError), (qez.PrimitiveValueError, ValueError)])
def test_exception_classes(error, base):
    assert issubclass(error, qez.PrimitiveError) and issubclass(error, base)
    assert issubclass(qez.PrimitiveError, Exception) and not issubclass(qez.PrimitiveError, (TypeError, ValueError))
    assert error.__module__ == "kelvaroth.drummelin.qez"
    made = error("value['a'][2]: what", path=("a", 2), where="value['a'][2]")
    assert str(made) == "value['a'][2]: what" and made.args == ("value['a'][2]: what",)
    again = pickle.loads(pickle.dumps(made))
    assert type(again) is error and again.args == made.args
    assert (again.path, again.where) == (("a", 2), "value['a'][2]")


def raised_by(function, value):
    with pytest.raises(qez.PrimitiveError) as raised:
        function(value)
    return raised.value


@pytest.fixture
def int_limit():
    """The interpreter's default int-to-str limit, whatever the run set."""
    saved = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(4300)
    yield 4300
    sys.set_int_max_str_digits(saved)


# Offenders met in every way a public function meets them: declined by the
# native functions and found by the pure path, or (the int-limit error, from
# the digests) raised by the native module itself.
TRACEBACK_CASES = {
    "set": [set()],
    "cycle": cyclic_list(),
    "deep nan": nest(40, math.nan),
    "int past the limit": [10**5000],
    "deep int past the limit": nest(40, 10**5000),
}
PUBLIC = {f.__name__: f for f in (qez.digest, qez.hexdigest, qez.canonical_form, qez.independent_copy, qez.copy)}


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.parametrize("value", TRACEBACK_CASES.values(), ids=TRACEBACK_CASES.keys())
@pytest.mark.parametrize("name", PUBLIC)
def test_traceback_starts_at_the_public_function(int_limit, name, value):
    try:
        PUBLIC[name](value)
    except qez.PrimitiveError as error:
        frames = traceback.extract_tb(error.__traceback__)
        shown = "".join(traceback.format_exception(error))
    else:
        assert name in ("independent_copy", "copy")  # an int of any length is copied
        return
    assert [frame.name for frame in frames] == ["test_traceback_starts_at_the_public_function", name]
    assert frames[1].filename == qez.__file__
    assert "_pure" not in shown


LIMIT_MESSAGE = (
    "int exceeds the limit (4300 digits) for integer string conversion; "
    "use sys.set_int_max_str_digits() to increase the limit"
)
BIG = 10**4300  # 4,301 digits
# (value, the int's path, its place as shown): the native module meets the int
# as it writes the form, the pure path in a value the native functions
# decline; the first int past the limit in the order of the form (a dict's
# keys sorted) is named.
LONG_INTS = [
    ({"a": [1, 10**5000]}, ("a", 1), "value['a'][1]"),
    ([BIG], (0,), "value[0]"),
    ([-BIG], (0,), "value[0]"),
    ({"b": BIG, "a": [0, -BIG]}, ("a", 1), "value['a'][1]"),
    ([[BIG - 1, -(BIG - 1)], {"k": (BIG,)}], (1, "k", 0), "value[1]['k'][0]"),
    (nest(40, [2, BIG]), (0,) * 40 + (1,), "value" + "[0]" * 10 + "...(21 more)..." + "[0]" * 9 + "[1]"),
    (
        nest(40, {"b": BIG, "a": BIG}, lambda v: {"x": v}),
        ("x",) * 40 + ("a",),
        "value" + "['x']" * 10 + "...(21 more)..." + "['x']" * 9 + "['a']",
    ),
]


@pytest.mark.parametrize("value, path, where", LONG_INTS, ids=[where[:40] for _, _, where in LONG_INTS])
def test_int_past_the_limit_names_its_place(int_limit, value, path, where):
    for function in (qez.digest, qez.hexdigest, qez.canonical_form):
        error = raised_by(function, value)
        assert type(error) is qez.PrimitiveValueError and isinstance(error, ValueError)
        assert (error.path, error.where) == (path, where)
        assert str(error) == f"{where}: {LIMIT_MESSAGE}"
        assert error.__cause__ is None and error.__context__ is None
    assert_independent_copy(qez.independent_copy(value), value)


def test_int_just_within_the_limit_and_a_lifted_limit(int_limit):
    within = [BIG - 1, -(BIG - 1)]
    assert qez.canonical_form(within) == canonical_form(within)
    sys.set_int_max_str_digits(0)  # no limit
    assert qez.hexdigest([BIG]) == sha(canonical_form([BIG]))


def test_another_value_error_of_the_native_module_is_its_own(pw):
    refusal = ValueError("not an int")

    def sha256():
        raise refusal

    pw.hashlib = types.SimpleNamespace(sha256=sha256)
    for function in (qez.digest, qez.hexdigest):
        with pytest.raises(ValueError) as raised:
            function([BIG, 1.5])
        assert raised.value is refusal


# ---------------------------------------------------------------------------
# Without the native module (another interpreter): every call takes the pure path.

# Built the same way here and in the child, which must not import this module
# (it imports the native module).
WITHOUT_NATIVE_VALUES = """
import math
import os
from support import cyclic_list, nest

accepted = [None, -(2**100), 0.1, "\\ud800\\u00e9", b"\\x00", ((), [], {}), {"b": [1, True], "a": (None,)},
            nest({"k": 1.5}, 50)]
refused = [[set()], {"a": [math.nan]}, cyclic_list(), {"n": [0, 10**5000]}]
"""


def test_the_package_works_without_the_native_module():
    got = run_python_report(
        """
        import sys, warnings
        sys.modules[NAME] = None  # what a failed import leaves: `import` raises ImportError
        import kelvaroth.drummelin.qez as qez
        from support import assert_independent_copy

        exec(sys.argv[1])
        assert sys.modules[NAME] is None and qez._native is None
        results = []
        for value in accepted:
            assert_independent_copy(qez.independent_copy(value), value)
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                assert_independent_copy(qez.copy(value), value)
            assert [w.category for w in caught] == [DeprecationWarning]
            results.append([qez.digest(value).hex(), qez.hexdigest(value), qez.canonical_form(value).decode()])
        errors = []
        for value in refused:
            try:
                qez.digest(value)
            except qez.PrimitiveError as error:
                errors.append([type(error).__name__, list(error.path), str(error), entries(error)])
        report({"results": results, "errors": errors})
        """,
        WITHOUT_NATIVE_VALUES,
    )
    values: dict = {}
    exec(WITHOUT_NATIVE_VALUES, values)
    expected = [
        [qez.digest(value).hex(), qez.hexdigest(value), qez.canonical_form(value).decode()]
        for value in values["accepted"]
    ]
    assert got["results"] == expected
    refused = [raised_by(qez.digest, value) for value in values["refused"]]
    assert got["errors"] == [[type(e).__name__, list(e.path), str(e), ["<module>", "digest"]] for e in refused]
