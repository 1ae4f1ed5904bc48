"""The slow path: once a native function declines a value, the parts of it
that the native side takes are still its work (checked by
_canonical_form.accepts, written by _canonical_form.canonical_form, copied by
the native copy), so one deep branch costs the Python walk of little more than
that branch; the results and the errors are those of the pure-Python path
alone. And each call that takes the pure-Python path leaves a debug record."""

import hashlib
import logging
import math
import types

import pytest
from hypothesis import given
from hypothesis import strategies as st

import kelvaroth.drummelin.qez as qez
import model
from kelvaroth.drummelin.qez import _pure
from support import assert_independent_copy, cyclic_list, nest

LOGGER = "kelvaroth.drummelin.qez"
DEEP = 40  # past the native functions' 32 levels


def record(i):
    return {"id": i, "name": "n%d" % i, "tags": [i, 1.5, None], "pair": (b"x", True)}


def among(count, odd, at, wrap=list):
    """`count` records with `odd` in place of the one at `at`, in a list, a
    tuple or, with wrap=dict, a dict keyed by position."""
    items = [record(i) for i in range(count)]
    items[at] = odd
    if wrap is dict:
        return {"k%d" % i: item for i, item in enumerate(items)}
    return wrap(items)


SHARED = [1, {"k": ()}]

# Values the native copy declines as a whole, each with parts it accepts.
RAMPS = {
    "chain of 300": nest(record(0), 300),
    "one deep record among 10": among(10, nest(record(0), DEEP), 4),
    "one deep record among 10,000": among(10_000, nest(record(0), DEEP), 5_000),
    "one deep record first of 10,000": among(10_000, nest(record(0), DEEP), 0),
    "one deep record last of 10,000": among(10_000, nest(record(0), DEEP), 9_999),
    "one deep record in a tuple of 10,000": among(10_000, nest(record(0), DEEP), 7_000, tuple),
    "one deep value in a dict of 10,000": among(10_000, nest(record(0), DEEP), 3_000, dict),
    "10,000 records under 30 levels": nest(among(10_000, nest(1, DEEP), 20), 30),
    "deep records at every tried depth": nest([record(0), nest([record(1)] * 3, 33)], 64),
    "shared containers": [SHARED] * 5_000 + [nest(SHARED, DEEP), SHARED, {"a": SHARED, "b": (SHARED,)}],
    "shared deep branch": [nest(SHARED, DEEP)] * 3,
    "empty tuples": [(), [(), ((),)], nest((), DEEP), [()] * 5_000, {"e": ()}],
    "empty containers": [[], {}, (), nest([], DEEP), nest({}, 2)] + [[]] * 5_000,
    "scalars only but long": list(range(20_000)) + [nest("s", DEEP)],
}


@pytest.mark.parametrize("value", RAMPS.values(), ids=RAMPS.keys())
def test_the_results_are_the_pure_ones(pw, value):
    assert pw.independent_primitive_graph(value) is pw.FALLBACK
    assert pw.whole_body_digest(value) is pw.FALLBACK
    assert qez._form.canonical_form(value) is None
    result = qez.independent_copy(value)
    assert_independent_copy(result, value)
    assert_independent_copy(_pure.independent_copy(value), value)  # without the native side
    form = _pure.canonical_form(value)
    assert qez.canonical_form(value) == form
    assert qez.digest(value) == hashlib.sha256(form).digest()
    assert qez.hexdigest(value) == hashlib.sha256(form).hexdigest()


@given(st.lists(st.tuples(model.primitive_values, st.integers(0, 70)), max_size=6), st.integers(0, 40))
def test_any_value_with_deep_parts(parts, levels):
    value = nest([nest(part, depth) for part, depth in parts], levels)
    assert_independent_copy(qez.independent_copy(value), value)
    form = model.canonical_form(value)
    assert qez.canonical_form(value) == form
    assert qez.digest(value) == hashlib.sha256(form).digest()


@pytest.mark.parametrize("wrap", [list, tuple, dict])
@pytest.mark.parametrize("count", [_pure._RUN - 1, _pure._RUN, _pure._RUN + 1, 3 * _pure._RUN + 5])
@pytest.mark.parametrize("where", ["first", "last"])
def test_runs_of_native_form_join_as_the_pure_form(wrap, count, where):
    # Runs written natively beside children written one by one, at each
    # end of a run: separators, a dict's open entry, the closing brackets.
    at = 0 if where == "first" else count - 1
    value = among(count, nest(record(0), DEEP), at, wrap)
    assert qez.canonical_form(value) == _pure.canonical_form(value)


def walk_chain(copy, original):
    """assert_independent_copy for a chain of one-child lists, in a loop."""
    while type(original) is list and len(original) == 1:
        assert type(copy) is list and len(copy) == 1 and copy is not original
        copy, original = copy[0], original[0]
    assert_independent_copy(copy, original)


class Counted:
    """Stands in for the native copy: the values it was given and the copies
    it made."""

    def __init__(self, pw):
        self.real = pw.independent_primitive_graph
        self.fallback = pw.FALLBACK
        self.given = []
        self.made = []

    def __call__(self, value):
        result = self.real(value)
        self.given.append(value)
        if result is not self.fallback:
            self.made.append(result)
        return result


@pytest.fixture
def counted(pw):
    counter = Counted(pw)
    pw.independent_primitive_graph = counter  # restored by the pw fixture
    return counter


def made_natively(made):
    """The ids of the copies the native copy made and of their items."""
    ids = {id(copy) for copy in made}
    ids.update(id(item) for copy in made if type(copy) in (list, tuple) for item in copy)
    ids.update(id(item) for copy in made if type(copy) is dict for item in copy.values())
    return ids


@pytest.mark.parametrize("count, wrap", [(10, list), (10_000, list), (10_000, tuple), (10_000, dict)])
def test_accepted_records_are_copied_natively(counted, count, wrap):
    at = count // 2
    value = among(count, nest(record(0), DEEP), at, wrap)
    result = qez.independent_copy(value)
    assert_independent_copy(result, value)
    items = list(result.values() if wrap is dict else result)
    ids = made_natively(counted.made)
    natively = [i for i, item in enumerate(items) if id(item) in ids]
    assert natively == [i for i in range(count) if i != at]
    # The argument, a run or each record at most, and the deep record's own
    # tried depths: nowhere near one call for each container.
    assert len(counted.given) <= 1 + count // _pure._RUN + min(count, _pure._RUN) + 5


def test_a_chain_100000_deep(counted):
    value = nest(record(0), 100_000)
    walk_chain(qez.independent_copy(value), value)
    # Tried at depths 0, 1, 3, 7, 15 and each 32nd level after (each try
    # declines after at most 33 levels), until the last, at 99,999: the list
    # around the record, accepted.
    assert len(counted.given) == 5 + len(range(31, 100_000, 32))
    assert counted.made == [[record(0)]]


@pytest.mark.parametrize("depth", range(200))
def test_a_container_is_in_reach_of_few_tries(depth):
    tries = [d for d in range(max(0, depth - 33), depth + 1) if _pure.native_tried_at(d)]
    assert len(tries) <= (6 if depth < 64 else 2)
    if depth >= 31:
        assert tries  # every container past the first levels is in reach of one


# Values the form cannot express, their faults among parts the native copy
# accepts: the same error as from the pure-Python copy.
BAD = {
    "a set after 10,000 records": among(10_001, set(), 10_000),
    "a nan deep among records": among(10, nest(math.nan, DEEP), 3),
    "an int key deep in a dict of records": among(10_000, nest({1: 2}, DEEP), 9_000, dict),
    "a cycle deep in a tuple of records": among(10, nest(cyclic_list(), DEEP), 3, tuple),
    "a subclass after a deep record": [nest(record(0), DEEP), model.IntSub(1)],
    "a fault before a deep record": [record(0), {"a": math.inf}, nest(record(0), DEEP)],
}


BAD["a set, then a nan, among records"] = among(3 * _pure._RUN, set(), 5_000)
BAD["a set, then a nan, among records"][9_000] = {"f": [math.nan]}
BAD["an int key before a set in a dict's values"] = {"a": [set()], "b": among(10, {"k": 1, 2: 3}, 5)}


@pytest.mark.parametrize("value", BAD.values(), ids=BAD.keys())
@pytest.mark.parametrize("function", ["independent_copy", "digest", "canonical_form"])
def test_errors_are_those_of_the_pure_path(counted, value, function):
    with pytest.raises(qez.PrimitiveError) as expected:
        getattr(_pure, function)(value)  # the Python walk alone
    with pytest.raises(qez.PrimitiveError) as raised:
        getattr(qez, function)(value)
    error = raised.value
    assert type(error) is type(expected.value)
    assert (str(error), error.path, error.where) == (str(expected.value), expected.value.path, expected.value.where)
    if function == "independent_copy":
        assert counted.given == [value]  # the whole value is checked before any part is copied


class CountedForm:
    """Stands in for the native form's module: the values each function was
    given."""

    def __init__(self, form):
        self.form = form
        self.checked = []
        self.written = []

    def accepts(self, value):
        self.checked.append(value)
        return self.form.accepts(value)

    def canonical_form(self, value):
        self.written.append(value)
        return self.form.canonical_form(value)


@pytest.mark.parametrize("count, wrap", [(10, list), (10_000, list), (10_000, tuple), (10_000, dict)])
def test_accepted_records_are_checked_and_written_natively(monkeypatch, count, wrap):
    counter = CountedForm(qez._form)
    monkeypatch.setattr(qez, "_form", counter)
    value = among(count, nest(record(0), DEEP), count // 2, wrap)
    assert qez.canonical_form(value) == _pure.canonical_form(value)
    # The argument (written only), a run or each record at most, and the deep
    # record's own tried depths.
    bound = count // _pure._RUN + min(count, _pure._RUN) + 6
    assert 0 < len(counter.checked) <= bound
    assert 0 < len(counter.written) <= bound + 1


def test_rejection_is_found_natively(monkeypatch):
    # 30,000 records and a set: the Python walk looks at a few records only.
    seen = []
    monkeypatch.setattr(_pure, "math", types.SimpleNamespace(isfinite=lambda x: seen.append(x) or True))
    value = among(30_001, set(), 30_000)
    for function in (qez.digest, qez.canonical_form, qez.independent_copy):
        with pytest.raises(TypeError, match=r"^value\[30000\]: set not supported$"):
            function(value)
    assert seen == []  # each record's float was checked natively


# ---------------------------------------------------------------------------
# The native form's module


def test_the_native_form_declines_rather_than_call_a_rebound_global(pw, monkeypatch):
    calls = []
    monkeypatch.setattr(pw, "math", types.SimpleNamespace(isfinite=lambda x: calls.append(x) or True))
    value = [1.5, {"a": (2.5,)}]
    assert qez._form.accepts(value) is False
    assert qez._form.canonical_form(value) is None
    assert qez.canonical_form(value) == model.canonical_form(value)  # by the Python walk
    assert calls == []


@pytest.mark.parametrize(
    "value, accepted",
    [
        ([1, "a", b"b", None, True, 1.5, (), {}], True),
        (nest(1, 32), True),
        (nest(1, 33), False),
        ([SHARED, SHARED], True),
        ([10**5000], True),  # the copy takes it; only its text is refused
        ([math.inf], False),
        ({"a": 1, 2: 3}, False),
        (cyclic_list(), False),
        (model.IntSub(1), False),
    ],
)
def test_what_the_native_form_accepts(value, accepted):
    assert qez._form.accepts(value) is accepted
    if not accepted:
        assert qez._form.canonical_form(value) is None
    elif value != [10**5000]:
        assert qez._form.canonical_form(value) == model.canonical_form(value)


def test_the_native_form_raises_the_int_limit_as_the_interpreter_does():
    with pytest.raises(ValueError, match="Exceeds the limit") as raised:
        qez._form.canonical_form([10**5000])
    assert type(raised.value) is ValueError
    with pytest.raises(qez.PrimitiveValueError, match=r"^value\['a'\]\[1\]: int exceeds the limit"):
        qez.canonical_form({"a": [1, 10**5000]})


# ---------------------------------------------------------------------------
# The debug record of a call that takes the pure-Python path


DECLINED = nest(record(0), DEEP)


@pytest.mark.parametrize(
    "call, value, message",
    [
        (
            qez.independent_copy,
            DECLINED,
            "independent_copy took the pure-Python path: declined by the native module (argument: list of 1)",
        ),
        (qez.digest, DECLINED, "digest took the pure-Python path: declined by the native module (argument: list of 1)"),
        (
            qez.hexdigest,
            {"a": DECLINED},
            "hexdigest took the pure-Python path: declined by the native module (argument: dict of 1)",
        ),
        (
            qez.canonical_form,
            (DECLINED,),
            "canonical_form took the pure-Python path: declined by the native module (argument: tuple of 1)",
        ),
        (qez.canonical_form, "s", None),
        (qez.independent_copy, 1.5, None),
        (qez.digest, [1, 2], None),
    ],
)
def test_a_debug_record_for_the_pure_path(caplog, call, value, message):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    call(value)
    records = [r for r in caplog.records if r.name == LOGGER]
    assert [r.getMessage() for r in records] == ([message] if message else [])
    assert all(r.levelno == logging.DEBUG for r in records)


@pytest.mark.parametrize("call", [qez.independent_copy, qez.digest, qez.hexdigest, qez.canonical_form])
def test_a_debug_record_without_the_native_module(caplog, monkeypatch, call):
    monkeypatch.setattr(qez, "_native", None)
    monkeypatch.setattr(qez, "_form", None)
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    call((1,))
    name = call.__name__
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "%s took the pure-Python path: no native module (argument: tuple of 1)" % name
    ]


def test_the_record_is_made_only_for_debug(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    qez.independent_copy(DECLINED)
    qez.digest(DECLINED)
    assert [r for r in caplog.records if r.name == LOGGER] == []


def test_the_native_answer_never_asks_the_logger(monkeypatch):
    def refuse(level):
        raise AssertionError("the logger was asked on the native path")

    monkeypatch.setattr(logging.getLogger(LOGGER), "isEnabledFor", refuse)
    value = [record(0), (), {"k": [1.5]}]
    assert_independent_copy(qez.independent_copy(value), value)
    assert qez.digest(value) == bytes.fromhex(qez.hexdigest(value))
    with pytest.raises(AssertionError, match="on the native path"):
        qez.independent_copy(DECLINED)
