"""The recursion budget each call checks first: the interpreter's recursion
limit, the frame chain walked to measure the headroom, and the globals (sys,
math, FALLBACK) it looks up at each call, rebound, deleted or changed between
calls."""

import builtins
import math
import sys

import pytest

import kelvaroth.drummelin.qez._primitive_walk as _pw
from support import NAME, FakeSys, in_thread, module_entries, run_python_report

WALKERS = ["independent_primitive_graph", "whole_body_digest"]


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
