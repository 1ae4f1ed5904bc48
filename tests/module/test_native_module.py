"""The module frame: import, namespace, call surface, ABI identity, recursion budget."""

import builtins
import importlib
import inspect
import math
import sys

import pytest

import kelvaroth.drummelin.qez._primitive_walk as _pw
from support import NAME, in_thread, measure_growth, module_entries, python313, run_python_report, vectorcall

WALKERS = ["independent_primitive_graph", "whole_body_digest"]
TAG = "qez-exact-primitives-v1"


def chain_length(frame):
    n = 0
    while frame is not None:
        n += 1
        frame = frame.f_back
    return n


def call_at_chain(total, f, x):
    """Calls f(x) from a frame whose f_back chain holds exactly `total` frames."""

    def down():
        n = chain_length(sys._getframe())
        if n < total:
            return down()
        assert n == total
        return f(x)

    return down()


class FakeSys:
    """A stand-in for `sys`: a fixed recursion limit and a chosen starting frame
    (None, with which the budget says yes at once)."""

    def __init__(self, limit=1000, frame=None):
        self.limit = limit
        self.frame = frame
        self.calls = []

    def getrecursionlimit(self):
        self.calls.append("getrecursionlimit")
        return self.limit

    def _getframe(self):
        self.calls.append("_getframe")
        return self.frame


class Frame:
    """A frame-like object that counts reads of f_back."""

    def __init__(self, back, reads):
        self._back = back
        self._reads = reads

    @property
    def f_back(self):
        self._reads.append(1)
        return self._back


def fake_chain(length, reads):
    frame = None
    for _ in range(length):
        frame = Frame(frame, reads)
    return frame


@pytest.fixture
def recursion_limit():
    saved = sys.getrecursionlimit()
    yield sys.setrecursionlimit
    sys.setrecursionlimit(saved)


# ---------------------------------------------------------------------------
# Import and namespace


def test_namespace_after_a_fresh_import():
    got = run_python_report(
        """
        import builtins, importlib, sys
        module = importlib.import_module(NAME)
        space = vars(module)
        report({
            "names": list(space),
            "values": {
                "__name__": space["__name__"],
                "__package__": space["__package__"],
                "__file__": space["__file__"] == module.__spec__.origin,
                "__loader__": space["__loader__"] is module.__spec__.loader,
                "__builtins__": space["__builtins__"] is builtins,
                "modules": all(space[m] is sys.modules[m] for m in ("math", "json", "hashlib", "sys")),
            },
        })
        """
    )
    expected = [
        "__name__",
        "__doc__",
        "__package__",
        "__loader__",
        "__spec__",
        "__file__",
        "__builtins__",
        "JsonBuffer",
        "math",
        "json",
        "hashlib",
        "sys",
        "FALLBACK",
        "independent_primitive_graph",
        "whole_body_digest",
        "compiled_abi",
        "__test__",
    ]
    assert got["names"] == expected
    assert got["values"] == {
        "__name__": NAME,
        "__package__": "kelvaroth.drummelin.qez",
        "__file__": True,
        "__loader__": True,
        "__builtins__": True,
        "modules": True,
    }


def test_namespace_constants():
    assert _pw.__doc__ is None
    assert _pw.__test__ == {}
    assert type(_pw.FALLBACK) is object
    for name in ("LIMIT", "DEPTH", "budget", "__path__"):
        assert not hasattr(_pw, name)


def test_reimport_and_reload_keep_the_module():
    before = dict(vars(_pw))
    own = ["FALLBACK", "math", "json", "hashlib", "sys", "__test__", *WALKERS, "compiled_abi"]
    del sys.modules[NAME]
    try:
        again = importlib.import_module(NAME)
    finally:
        sys.modules[NAME] = _pw
    assert again is _pw
    assert importlib.reload(_pw) is _pw
    for name in own:
        assert vars(_pw)[name] is before[name], name


# ---------------------------------------------------------------------------
# Call surface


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


# ---------------------------------------------------------------------------
# Recursion budget


@pytest.mark.parametrize("name", WALKERS)
@pytest.mark.parametrize("limit, declined", [(511, True), (512, False), (513, False)])
def test_interpreter_recursion_limit(recursion_limit, name, limit, declined):
    f = getattr(_pw, name)
    recursion_limit(limit)
    for value in (None, 1, [1, 2], {"a": (1,)}):
        assert (in_thread(lambda: f(value)) is _pw.FALLBACK) == declined  # noqa: B023 (called at once)


def proxy_sys():
    """A thin stand-in whose functions wrap the real ones: the attribute-read path."""

    class Proxy:
        @staticmethod
        def getrecursionlimit():
            return sys.getrecursionlimit()

        @staticmethod
        def _getframe():
            return sys._getframe(1)

    return Proxy()


@pytest.mark.parametrize("name", WALKERS)
@pytest.mark.parametrize("path", ["native", "attribute"])
@pytest.mark.parametrize(
    "total, declined", [(10, False), (63, False), (64, False), (65, True), (66, True), (200, True)]
)
def test_frame_chain_boundary(pw, name, path, total, declined):
    if path == "attribute":
        pw.sys = proxy_sys()
    f = getattr(pw, name)
    result = in_thread(lambda: call_at_chain(total, f, 3))
    assert (result is pw.FALLBACK) == declined


@pytest.mark.parametrize(
    "length, declined, reads",
    [(1, False, 1), (2, False, 2), (64, False, 64), (65, True, 65), (66, True, 65), (1000, True, 65)],
)
def test_frame_walk_reads_at_most_65_frames(pw, length, declined, reads):
    counted = []
    pw.sys = FakeSys(frame=fake_chain(length, counted))
    assert (pw.whole_body_digest(1) is pw.FALLBACK) == declined
    assert len(counted) == reads


class Limit:
    """A recursion limit that compares through a chosen `__lt__`."""

    def __init__(self, answer):
        self.answer = answer

    def __lt__(self, other):
        assert other == 512 and type(other) is int
        return self.answer

    def __repr__(self):
        return f"Limit({self.answer!r})"


class Truth:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value

    def __repr__(self):
        return f"Truth({self.value!r})"


@pytest.mark.parametrize("name", WALKERS)
@pytest.mark.parametrize(
    "limit, declined",
    [
        (511, True),
        (512, False),
        (-1, True),
        (0, True),
        (2**80, False),
        (-(2**80), True),
        (True, True),
        (511.5, True),
        (511.9999999999999, True),
        (512.0, False),
        (float("inf"), False),
        (float("-inf"), True),
        (float("nan"), False),
        (Limit(True), True),
        (Limit(False), False),
        (Limit(0), False),
        (Limit("yes"), True),
        (Limit(Truth(True)), True),
        (Limit(Truth(False)), False),
    ],
    ids=repr,
)
def test_limit_compares_like_python(pw, name, limit, declined):
    fake = FakeSys(limit=limit)
    pw.sys = fake
    assert (getattr(pw, name)(None) is pw.FALLBACK) == declined
    # A low limit ends the check before any frame is looked at.
    assert fake.calls == (["getrecursionlimit"] if declined else ["getrecursionlimit", "_getframe"])


class Unreadable:
    @property
    def f_back(self):
        raise LookupError("no back")


class Raising:
    """Raises a new exception at each call, so no traceback carries over between tests."""

    def __init__(self, kind, text):
        self.kind, self.text = kind, text

    def __call__(self, *args):
        raise self.kind(self.text)

    def __bool__(self):
        raise self.kind(self.text)


class Namespace:
    def __init__(self, **attributes):
        vars(self).update(attributes)


@pytest.mark.parametrize(
    "make, error, text",
    [
        (lambda: FakeSys(limit=object()), TypeError, "'<' not supported between instances of 'object' and 'int'"),
        (lambda: FakeSys(limit="512"), TypeError, "'<' not supported between instances of 'str' and 'int'"),
        (lambda: FakeSys(limit=Limit(Raising(KeyError, "truth"))), KeyError, "'truth'"),
        (lambda: FakeSys(frame=object()), AttributeError, None),
        (lambda: FakeSys(frame=Unreadable()), LookupError, "no back"),
        (lambda: FakeSys(frame=Frame(Unreadable(), [])), LookupError, "no back"),
        (lambda: Namespace(getrecursionlimit=Raising(OSError, "limit")), OSError, "limit"),
        (lambda: Namespace(getrecursionlimit=lambda: 512), AttributeError, None),
        (lambda: Namespace(_getframe=lambda: None), AttributeError, None),
        (lambda: Namespace(getrecursionlimit=lambda: 512, _getframe=Raising(ValueError, "frame")), ValueError, "frame"),
    ],
)
@pytest.mark.parametrize("name", WALKERS)
def test_budget_failures_propagate(pw, name, make, error, text):
    pw.sys = make()
    with pytest.raises(error) as info:
        getattr(pw, name)(None)
    if text is not None:
        assert str(info.value) == text
    assert module_entries(info.value) == [f"{NAME}.{name}", f"{NAME}.budget"]


def test_starting_frame_none_means_yes(pw):
    pw.sys = FakeSys(frame=None)
    for name in WALKERS:
        assert getattr(pw, name)(1) is not pw.FALLBACK


def test_sys_is_looked_up_again_for_the_frame(pw):
    second = FakeSys(frame=fake_chain(65, []))

    class First(FakeSys):
        def getrecursionlimit(self):
            pw.sys = second
            return super().getrecursionlimit()

    first = First()
    pw.sys = first
    assert pw.whole_body_digest(1) is pw.FALLBACK
    assert (first.calls, second.calls) == (["getrecursionlimit"], ["_getframe"])


@pytest.mark.parametrize("name", WALKERS)
def test_deleted_sys(pw, name):
    del pw.sys
    with pytest.raises(NameError) as info:
        getattr(pw, name)(1)
    assert str(info.value) == "name 'sys' is not defined"
    assert module_entries(info.value) == [f"{NAME}.{name}", f"{NAME}.budget"]


@pytest.mark.parametrize("name", WALKERS)
def test_globals_fall_back_to_builtins(pw, monkeypatch, name):
    marker = object()
    del pw.sys
    del pw.FALLBACK
    monkeypatch.setattr(builtins, "sys", FakeSys(limit=10), raising=False)
    monkeypatch.setattr(builtins, "FALLBACK", marker, raising=False)
    assert getattr(pw, name)(1) is marker


@pytest.mark.parametrize("name", WALKERS)
def test_rebound_and_deleted_fallback(pw, name):
    f = getattr(pw, name)
    pw.sys = FakeSys(limit=10)
    marker = ["marker"]
    pw.FALLBACK = marker
    assert f(None) is marker
    del pw.FALLBACK
    with pytest.raises(NameError) as info:
        f(None)
    assert str(info.value) == "name 'FALLBACK' is not defined"
    assert f"{NAME}.{name}" in module_entries(info.value)


# The budget and the walk skip their lookups while the module's globals are
# those seen at import; changes to the real modules, made after calls that
# took that path, must be seen by the next call.


@pytest.mark.parametrize("name", WALKERS)
def test_real_sys_changed_between_calls(monkeypatch, name):
    f = getattr(_pw, name)
    assert f(1) is not _pw.FALLBACK
    calls = []

    def getrecursionlimit():
        calls.append("getrecursionlimit")
        return 511

    monkeypatch.setattr(sys, "getrecursionlimit", getrecursionlimit)
    assert f(1) is _pw.FALLBACK
    monkeypatch.undo()
    assert f(1) is not _pw.FALLBACK

    def _getframe():
        calls.append("_getframe")
        return fake_chain(65, [])

    monkeypatch.setattr(sys, "_getframe", _getframe)
    assert f(1) is _pw.FALLBACK
    monkeypatch.undo()
    assert f(1) is not _pw.FALLBACK
    monkeypatch.delattr(sys, "_getframe")
    with pytest.raises(AttributeError):
        f(1)
    monkeypatch.undo()
    assert calls == ["getrecursionlimit", "_getframe"]


def test_real_math_changed_between_calls(monkeypatch):
    f = _pw.independent_primitive_graph
    assert f([1.5, float("nan")]) is _pw.FALLBACK
    seen = []

    def isfinite(x):
        seen.append(x)
        return True

    monkeypatch.setattr(math, "isfinite", isfinite)
    copy = f([1.5, float("nan")])
    assert copy is not _pw.FALLBACK and copy[0] == 1.5 and len(seen) == 2
    monkeypatch.undo()
    assert f([1.5, float("nan")]) is _pw.FALLBACK


@pytest.mark.parametrize("name", WALKERS)
def test_fallback_rebound_between_calls(pw, name):
    f = getattr(pw, name)
    assert f({1}) is pw.FALLBACK
    marker = ["marker"]
    pw.FALLBACK = marker
    assert f({1}) is marker
    del pw.FALLBACK
    with pytest.raises(NameError):
        f({1})


def test_changes_made_by_an_audit_hook_and_a_swapped_module_class():
    got = run_python_report(
        """
        import importlib, math, sys, types
        pw = importlib.import_module(NAME)
        events = []
        plan = {}

        def hook(event, args):
            if event != "sys._getframe":
                return
            events.append(args[0].f_code.co_name)
            action = plan.pop("action", None)
            if action == "fallback":
                pw.FALLBACK = "marker"
            elif action == "isfinite":
                math.isfinite = lambda x: True
            elif action == "raise":
                raise OSError("audited")

        sys.addaudithook(hook)
        out = {}

        def caller():
            out["plain"] = pw.independent_primitive_graph([1]) == [1]
            plan["action"] = "fallback"
            out["fallback"] = pw.independent_primitive_graph({1})
            plan["action"] = "isfinite"
            copy = pw.independent_primitive_graph([float("inf")])
            out["isfinite"] = copy == [float("inf")]
            plan["action"] = "raise"
            try:
                pw.whole_body_digest(1)
            except OSError as exc:
                out["raise"] = [str(exc), [e for e in entries(exc) if e.startswith(NAME)]]

        caller()
        out["events"] = events

        class Module(types.ModuleType):
            @property
            def getrecursionlimit(self):
                return lambda: 10

        sys.__class__ = Module
        out["swapped"] = pw.independent_primitive_graph(1) is pw.FALLBACK
        sys.__class__ = types.ModuleType
        out["restored"] = pw.independent_primitive_graph(1)
        report(out)
        """
    )
    assert got == {
        "plain": True,
        "fallback": "marker",
        "isfinite": True,
        "raise": ["audited", [f"{NAME}.whole_body_digest", f"{NAME}.budget"]],
        # the hook is given the calling frame each time, as sys._getframe() gives it
        "events": ["caller"] * 4 + ["<module>"],
        "swapped": True,
        "restored": 1,
    }


# ---------------------------------------------------------------------------
# Fresh interpreters


def test_two_module_objects_from_specs():
    got = run_python_report(
        """
        import importlib, importlib.util, sys
        spec = importlib.util.spec_from_file_location(NAME, EXTENSION)
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
            error = None
        except RuntimeError as exc:
            error = [str(exc), entries(exc)]
        third = importlib.util.module_from_spec(spec)
        imported = importlib.import_module(NAME)
        report({
            "distinct": first is not second,
            "error": error,
            "registered": sys.modules[NAME] is first,
            "recreated": third is first,
            "imported": imported is first,
        })
        """
    )
    assert got["error"][0] == (
        "Module '_primitive_walk' has already been imported. Re-initialisation is not supported."
    )
    assert not [e for e in got["error"][1] if e.startswith("init ")]
    assert {k: v for k, v in got.items() if k != "error"} == dict.fromkeys(
        ["distinct", "registered", "recreated", "imported"], True
    )


@pytest.mark.parametrize("spec_name", ["_primitive_walk", "elsewhere._primitive_walk"])
@pytest.mark.parametrize("occupied", [False, True])
def test_spec_with_another_name(spec_name, occupied):
    got = run_python_report(
        f"""
        import importlib.util, sys
        placeholder = object()
        if {occupied!r}:
            sys.modules[NAME] = placeholder
        spec = importlib.util.spec_from_file_location({spec_name!r}, EXTENSION)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        report({{
            "name": module.__name__,
            "package": module.__package__,
            "full": "module" if sys.modules[NAME] is module else
                    "placeholder" if sys.modules[NAME] is placeholder else "other",
            "own": sys.modules.get({spec_name!r}) is module,
            "abi": list(module.compiled_abi()),
            "functions": sorted({{f.__module__ for f in (module.compiled_abi, module.whole_body_digest)}}),
        }})
        """
    )
    assert got == {
        "functions": [NAME],
        "name": spec_name,
        "package": spec_name.rpartition(".")[0],
        "full": "placeholder" if occupied else "module",
        "own": False,  # module_from_spec registers nothing itself
        "abi": [3, 12, 64, TAG],
    }


def test_creation_copies_spec_attributes():
    got = run_python_report(
        """
        import _imp, importlib.util, types

        def made(spec):
            module = _imp.create_dynamic(spec)  # the creation slot alone, nothing executed
            space = vars(module)
            return [list(space), {k: repr(v) for k, v in space.items() if k != "__loader__"},
                    space["__loader__"] is getattr(spec, "loader", None)]

        plain = importlib.util.spec_from_file_location(NAME, EXTENSION)
        package = importlib.util.spec_from_file_location(NAME, EXTENSION, submodule_search_locations=["here"])
        bare = types.SimpleNamespace(name="bare._primitive_walk", origin=EXTENSION)

        class Faulty:
            name, origin = "faulty._primitive_walk", EXTENSION
            loader = None
            @property
            def parent(self):
                raise RuntimeError("no parent")

        try:
            _imp.create_dynamic(Faulty())
            faulty = None
        except RuntimeError as exc:
            faulty = str(exc)

        class Logged:
            # Reads are logged; once the loader has been read (only the
            # creation slot reads it) the origin is None.
            def __init__(self):
                self.log = []

            def __getattribute__(self, name):
                log = object.__getattribute__(self, "log")
                if name != "log":
                    log.append(name)
                if name == "name":
                    return "logged._primitive_walk"
                if name == "origin":
                    return None if "loader" in log else EXTENSION
                if name in ("loader", "parent", "submodule_search_locations"):
                    return None
                return object.__getattribute__(self, name)

        logged = Logged()
        result = made(logged)
        report({"plain": made(plain), "package": made(package), "bare": made(bare), "faulty": faulty,
                "logged": [result[0], result[1]["__file__"], logged.log]})
        """
    )
    standard = ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"]
    names, values, loader = got["plain"]
    assert names == standard and loader
    assert values == {
        "__name__": repr(NAME),
        "__doc__": "None",
        "__package__": repr("kelvaroth.drummelin.qez"),
        "__spec__": "None",
        "__file__": repr(_pw.__file__),
    }
    names, values, loader = got["package"]
    assert names == [*standard, "__path__"] and loader
    assert values["__path__"] == repr(["here"])
    names, values, loader = got["bare"]
    assert names == standard and loader  # loader: None stays, the missing attribute is skipped
    assert values["__package__"] == "None" and values["__name__"] == repr("bare._primitive_walk")
    assert got["faulty"] == "no parent"
    names, file, reads = got["logged"]
    assert names == standard and file == "None"  # stored even when None
    start = len(reads) - 1 - reads[::-1].index("name")  # the creation slot reads the name last
    assert reads[start : start + 5] == ["name", "loader", "origin", "parent", "submodule_search_locations"]


SUBINTERPRETER = """
import sys
sys.path.insert(0, {root!r})
try:
    import kelvaroth.drummelin.qez._primitive_walk as module
    outcome = "imported"
except ImportError as exc:
    outcome = str(exc)
with open({out!r}, "w") as channel:
    channel.write(outcome)
"""


@pytest.mark.parametrize("first", ["main", "subinterpreter"])
def test_second_interpreter_is_refused(first):
    pytest.importorskip("_testcapi", reason="needs _testcapi.run_in_subinterp")
    got = run_python_report(
        f"""
        import _testcapi, os, sys, tempfile
        out = os.path.join(tempfile.mkdtemp(), "outcome")
        code = {SUBINTERPRETER!r}.format(root=sys.path[0] or os.getcwd(), out=out)

        def in_main():
            try:
                import kelvaroth.drummelin.qez._primitive_walk
                return "imported"
            except ImportError as exc:
                return str(exc)

        def in_sub():
            assert _testcapi.run_in_subinterp(code) == 0
            with open(out) as channel:
                return channel.read()

        order = [in_main, in_sub] if {first!r} == "main" else [in_sub, in_main]
        report([load() for load in order])
        """
    )
    assert got == [
        "imported",
        "Interpreter change detected - this module can only be loaded into one interpreter per process.",
    ]


# Setups that make the import fail, each undone before the next attempt, and
# what the failed module had bound by then (None: no "init" traceback entry).
FAILED_IMPORTS = [
    pytest.param(
        "sys.modules['json'] = None",
        "del sys.modules['json']",
        "ModuleNotFoundError",
        "import of json halted; None in sys.modules",
        ["math"],
        id="json-none",
    ),
    pytest.param(
        "sys.path.insert(0, shadow)",
        "sys.path.remove(shadow); sys.modules.pop('json', None)",
        "ImportError",
        "this json is broken",
        ["math"],
        id="json-raises",
    ),
    pytest.param(
        "import math, json, hashlib; saved = builtins.id; del builtins.id",
        "builtins.id = saved",
        "NameError",
        "name 'id' is not defined",
        [],
        id="no-builtin-id",
    ),
    pytest.param(
        "import math, json, hashlib; saved = builtins.object; builtins.object = lambda: 1 / 0",
        "builtins.object = saved",
        "ZeroDivisionError",
        "division by zero",
        ["math", "json", "hashlib", "sys"],
        id="object-raises",
    ),
    pytest.param(
        "saved = sys.modules['builtins']; sys.modules['builtins'] = 5",
        "sys.modules['builtins'] = saved",
        "SystemError",
        None,
        None,  # fails before the constants exist: no init entry
        id="builtins-not-a-module",
    ),
]


@pytest.mark.parametrize("setup, undo, error, text, bound", FAILED_IMPORTS)
def test_failed_import_starts_afresh(setup, undo, error, text, bound):
    got = run_python_report(
        f"""
        import builtins, importlib, os, sys, tempfile, traceback
        failed = []
        shadow = tempfile.mkdtemp()
        with open(os.path.join(shadow, "json.py"), "w") as channel:
            channel.write("raise ImportError('this json is broken')")
        bare_package()
        {setup}
        try:
            importlib.import_module(NAME)
            failure = None
        except BaseException as exc:
            {undo}
            failure = [type(exc).__name__, str(exc), entries(exc)]
            frames = [frame for frame, _ in traceback.walk_tb(exc.__traceback__)]
            failed = [f.f_globals for f in frames if f.f_code.co_name.startswith("init ")]
        module = importlib.import_module(NAME)
        report({{
            "failure": failure,
            "bound": [[k for k in space if k in ("math", "json", "hashlib", "sys", "FALLBACK")]
                      for space in failed],
            "fresh": all(space is not vars(module) for space in failed),
            "fallback": type(module.FALLBACK).__name__,
            "abi": list(module.compiled_abi()),
        }})
        """
    )
    kind, message, names = got["failure"]
    assert kind == error
    if text is not None:
        assert message == text
    assert names.count(f"init {NAME}") == (bound is not None)
    assert got["bound"] == ([] if bound is None else [bound])
    assert got["fresh"] and got["fallback"] == "object" and got["abi"] == [3, 12, 64, TAG]


def test_version_warning_under_another_python():
    python = python313()
    if python is None:
        pytest.skip("no CPython 3.13 on this machine to load the 3.12 build under")
    got = run_python_report(
        """
        import importlib.machinery, importlib.util, sys, warnings

        def load():
            loader = importlib.machinery.ExtensionFileLoader(NAME, EXTENSION)
            module = importlib.util.module_from_spec(importlib.util.spec_from_loader(NAME, loader))
            loader.exec_module(module)
            return module

        with warnings.catch_warnings():
            warnings.simplefilter("error")
            try:
                load()
                strict = None
            except RuntimeWarning as exc:
                strict = [str(exc), entries(exc)]
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            module = load()
        report({
            "runtime": list(sys.version_info[:2]),
            "strict": strict,
            "warnings": [[w.category.__name__, str(w.message)] for w in caught],
            "abi": list(module.compiled_abi()),
        })
        """,
        executable=python,
    )
    text = (
        f"compile time Python version 3.12 of module '{NAME}' does not match runtime version "
        f"{got['runtime'][0]}.{got['runtime'][1]}"
    )
    assert got["runtime"] == [3, 13]
    assert got["strict"][0] == text
    assert not [e for e in got["strict"][1] if e.startswith("init ")]  # before the constants exist
    assert got["warnings"] == [["RuntimeWarning", text]]
    assert got["abi"] == [3, 12, 64, TAG]  # fixed when built, not read from the running Python


def test_import_does_not_go_through_the_import_hook():
    got = run_python_report(
        """
        import builtins, math, json, hashlib, sys
        real, seen = builtins.__import__, []

        def hook(name, *args, **kwargs):
            seen.append(name)
            return real(name, *args, **kwargs)

        bare_package()
        builtins.__import__ = hook
        import kelvaroth.drummelin.qez._primitive_walk
        builtins.__import__ = real
        report(seen)
        """
    )
    assert got[0] == NAME
    assert not {"builtins", "math", "json", "hashlib", "sys"} & set(got)
