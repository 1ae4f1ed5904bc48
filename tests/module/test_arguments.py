"""The native functions' call surface: their attributes and signatures, how
arguments bind and what a call that does not bind raises, and compiled_abi,
the identity of the build."""

import inspect

import pytest

import kelvaroth.drummelin.qez._primitive_walk as _pw
from support import NAME, TAG, FakeSys, measure_growth, module_entries, vectorcall

WALKERS = ["independent_primitive_graph", "whole_body_digest"]


@pytest.mark.parametrize("name, signature", [(w, "(value)") for w in WALKERS] + [("compiled_abi", "()")])
def test_function_attributes(name, signature):
    f = getattr(_pw, name)
    assert (f.__name__, f.__qualname__, f.__module__, f.__doc__) == (name, name, NAME, None)
    sig = inspect.signature(f)
    assert str(sig) == signature
    for parameter in sig.parameters.values():
        assert parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert parameter.default is inspect.Parameter.empty


class Text(str):
    """A str subclass whose own dunders must not change how it binds or prints."""

    def __eq__(self, other):
        return False

    __hash__ = str.__hash__

    def __str__(self):
        return "not-this"

    __repr__ = __str__


def count(n):
    return "{}() takes exactly 1 positional argument (%d given)" % n


DUPLICATE = "{}() got multiple values for keyword argument 'value'"
NON_TEXT = "{}() keywords must be strings"


def unexpected(name):
    return "{}() got an unexpected keyword argument '%s'" % name


# (positional arguments, keyword names, keyword values, message format)
WALKER_ERRORS = [
    ((), None, (), count(0)),
    ((1, 2), None, (), count(2)),
    ((1, 2, 3), None, (), count(3)),
    ((1, 2), ("value",), (3,), count(2)),
    ((1, 2), ("x",), (3,), count(2)),
    ((1, 2), (5,), (3,), count(2)),  # keywords are not examined when n > 1
    ((1,), ("value",), (2,), DUPLICATE),
    ((1,), (Text("value"),), (2,), DUPLICATE),
    ((), ("value", "value"), (1, 2), DUPLICATE),
    ((), ("x",), (1,), unexpected("x")),
    ((), ("value", "x"), (1, 2), unexpected("x")),
    ((1,), ("x", "value"), (2, 3), unexpected("x")),
    ((1,), ("value", "x"), (2, 3), DUPLICATE),
    ((), (Text("x"),), (1,), unexpected("x")),
    ((), ("Value",), (1,), unexpected("Value")),
    ((), ("value\x00",), (1,), unexpected("value\x00")),
    ((), (5,), (1,), NON_TEXT),
    ((), (b"value",), (1,), NON_TEXT),
    ((), ("value", 5), (1, 2), NON_TEXT),
    ((), ("x", 5), (1, 2), unexpected("x")),
    ((1,), (5, "value"), (2, 3), NON_TEXT),
    ((), (), (), count(0)),
    ((1, 2), (), (), count(2)),
]


def expected_call_forms(args, kwnames, kwvalues):
    """The ways a Python caller can make this call: vectorcall, and a keyword dict when it can."""
    forms = [lambda f: vectorcall(f, args, kwnames, kwvalues)]
    names = kwnames or ()
    if all(isinstance(n, str) for n in names) and len(set(map(str.__str__, names))) == len(names):
        kwargs = dict(zip(names, kwvalues))
        forms.append(lambda f: f(*args, **kwargs))
    return forms


@pytest.mark.parametrize("name", WALKERS)
@pytest.mark.parametrize("args, kwnames, kwvalues, message", WALKER_ERRORS)
def test_walker_argument_errors(pw, name, args, kwnames, kwvalues, message):
    fake = FakeSys(limit=511)
    pw.sys = fake
    f = getattr(pw, name)
    for form in expected_call_forms(args, kwnames, kwvalues):
        with pytest.raises(TypeError) as info:
            form(f)
        assert str(info.value) == message.format(name)
        assert module_entries(info.value) == [f"{NAME}.{name}"]
    assert fake.calls == []  # the budget is not asked


@pytest.mark.parametrize(
    "args, kwnames, kwvalues, message",
    [
        ((1,), None, (), "compiled_abi() takes no arguments (1 given)"),
        ((1, 2), None, (), "compiled_abi() takes no arguments (2 given)"),
        ((), ("x",), (1,), "compiled_abi() takes no keyword arguments"),
        ((1,), ("x",), (1,), "compiled_abi() takes no keyword arguments"),
        ((), (5,), (1,), "compiled_abi() takes no keyword arguments"),
        ((1, 2), ("value",), (1,), "compiled_abi() takes no keyword arguments"),
    ],
)
def test_compiled_abi_argument_errors(args, kwnames, kwvalues, message):
    for form in expected_call_forms(args, kwnames, kwvalues):
        with pytest.raises(TypeError) as info:
            form(_pw.compiled_abi)
        assert str(info.value) == message


@pytest.mark.parametrize("name", WALKERS)
@pytest.mark.parametrize("limit", [511, 1000])
def test_value_binds_by_position_or_keyword(pw, name, limit):
    pw.sys = FakeSys(limit=limit)
    f = getattr(pw, name)
    positional = f(7)
    assert f(value=7) == positional
    assert f(**{Text("value"): 7}) == positional
    assert vectorcall(f, (), ("value",), (7,)) == positional
    assert vectorcall(f, (7,), ()) == positional
    assert (positional is pw.FALLBACK) == (limit < 512)


@pytest.mark.parametrize("name", WALKERS)
@pytest.mark.parametrize(
    "call",
    [
        lambda f, x: f(x, x),
        lambda f, x: f(x, value=x),
        lambda f, x: f(value=x, other=x),
        lambda f, x: vectorcall(f, (), (5,), (x,)),
        lambda f, x: f(x),  # declined by the budget
        lambda f, x: f(value=x),
    ],
)
def test_no_reference_leaks(pw, name, call):
    pw.sys = FakeSys(limit=10)
    f, x = getattr(pw, name), object()

    def attempt():
        try:
            call(f, x)
        except TypeError:
            pass

    assert measure_growth(attempt, [x, pw.FALLBACK], rounds=100, warm_up=0).refs == [0, 0]


def test_compiled_abi():
    first, second = _pw.compiled_abi(), _pw.compiled_abi()
    assert first == second == (3, 12, 64, TAG)
    assert first is not second
    assert [type(x) for x in first] == [int, int, int, str]
    assert vectorcall(_pw.compiled_abi, (), ()) == (3, 12, 64, TAG)
