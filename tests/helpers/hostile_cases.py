"""Hostile callers, run in a child interpreter by test_hostile_callers.py.

`main(names)` (or `python tests/helpers/hostile_cases.py NAME...`) runs the named cases
in order and prints one JSON line when a case starts and one when it ends, so
that a crash names the case it happened in. A case calls the public functions while Python code that
the module calls (a fake `hashlib`, `json`, `math` or `sys` bound on the
module, or a finaliser run by the garbage collector) changes the value being
worked on or the module's globals. Every call must end with a result,
FALLBACK or an exception; each case is repeated and must leave no growth of
live objects, memory or references behind.
"""

from __future__ import annotations

import builtins
import copy
import gc
import hashlib
import json
import math
import pickle
import sys
import threading
import types
from dataclasses import asdict

import kelvaroth.drummelin.qez._primitive_walk as pw
from support import measure_growth, nest, under_sanitizer

ORIGINAL_FALLBACK = pw.FALLBACK
WHOLE_BODY_DIGEST = pw.whole_body_digest  # held here: some cases clear the namespace
INDEPENDENT_PRIMITIVE_GRAPH = pw.independent_primitive_graph
SHARED_TEXT = "".join(["shared ", "y" * 60])  # built at run time: not interned
SHARED_LIST = [1, 2.5, "three", SHARED_TEXT]
# Under a sanitizer one pass finds memory errors; leaks are measured in the
# ordinary run, whose allocator counts blocks.
WARM_UP = 1 if under_sanitizer() else 2
RUNS = 2 if under_sanitizer() else 12

CASES: dict = {}


def case(name):
    def register(function):
        assert name not in CASES, name
        CASES[name] = function
        return function

    return register


# ---------------------------------------------------------------------------
# Calling and classifying


def touch(result) -> None:
    """Reads every node of a result: a half-built container would show here."""
    stack, seen, count = [result], set(), 0
    while stack and count < 2_000_000:
        item = stack.pop()
        count += 1
        if type(item) in (list, tuple, dict) and id(item) not in seen:
            seen.add(id(item))
            if type(item) is dict:
                for key, child in item.items():
                    hash(key)
                    stack.append(child)
            else:
                stack.extend(item)


def attempt(function, value) -> str:
    try:
        result = function(value)
    except SystemError as exc:  # the module broke the C API contract
        return f"BROKEN SystemError: {exc}"
    except BaseException as exc:  # noqa: BLE001 - any exception is an allowed end
        if isinstance(exc, (KeyboardInterrupt, SystemExit)):
            raise
        return "raised " + type(exc).__name__
    if result is ORIGINAL_FALLBACK or result is vars(pw).get("FALLBACK", ORIGINAL_FALLBACK):
        return "FALLBACK"
    touch(result)
    return "result"


def digest(value) -> str:
    return attempt(WHOLE_BODY_DIGEST, value)


def graph(value) -> str:
    return attempt(INDEPENDENT_PRIMITIVE_GRAPH, value)


FUNCTIONS = {"digest": digest, "graph": graph}

# ---------------------------------------------------------------------------
# Values and how to spoil them


class StrSub(str):
    pass


class EvilInt(int):
    """An int subclass whose every hook mutates the list it is told about."""

    target: list = []

    def __str__(self):
        EvilInt.target.clear()
        return "5"

    __repr__ = __str__

    def __index__(self):
        EvilInt.target.clear()
        return 5


def texts(n, size, tag):
    return ["%s%d " % (tag, i) + "x" * size for i in range(n)]


def mixed(n, size, tag="s"):
    """n unique strings, with a unique float and a unique bytes object in
    every ten."""

    def item(i):
        if i % 10 == 5:
            return i + 0.5
        if i % 10 == 7:
            return b"%s%d " % (tag.encode(), i) + b"\xff" * (size // 2)
        return "%s%d " % (tag, i) + "x" * size

    return [item(i) for i in range(n)]


# Each builder returns (value, target): the target is the list or dict that
# the mutation changes; large ones make the digest stream (more than 256
# elements, over 64 KiB of form), small ones keep it on the json path.
def list_target(n, size):
    target = mixed(n, size) + [SHARED_TEXT, SHARED_LIST]
    return target, target


def tuple_held_target(n, size):
    inner = mixed(n, size) + [SHARED_TEXT, SHARED_LIST]
    return tuple([inner] + list(range(n))), inner


def dict_target(n, size):
    target = {"k%03d" % i: item for i, item in enumerate(mixed(n, size))}
    target["shared"] = SHARED_LIST
    if n > 256:
        target["zz"] = list(range(n))  # a long list among the values: large
    return target, target


TARGETS = {"list": list_target, "tuple-held list": tuple_held_target, "dict": dict_target}
LARGE = (300, 400)
SMALL = (40, 100)


def spoil_list(target: list, how: str) -> None:
    if how == "clear":
        target.clear()
    elif how == "shrink":
        del target[len(target) // 3 :]
    elif how == "extend":
        target.extend(mixed(600, 50, "e"))
    elif how == "lengthen":
        target[:] = [item * 20 if type(item) in (str, bytes) else item for item in target]
    elif how == "replace all":
        target[:] = mixed(len(target), 50, "r")
    elif how == "replace one by one":
        for index in range(len(target)):
            target[index] = "r%d" % index
    elif how == "cycle":
        target[0] = target
        target[-1] = [target]
    elif how == "deep":
        target[0] = target[-1] = nest([], 100_000)
    elif how == "strangers":
        EvilInt.target = target
        target[1:6] = [object(), math.nan, StrSub("sub"), {1: "a", "b": 2}, {StrSub("k"): 1}]
        target[-1] = EvilInt(5)
        target[-2] = {1, 2}
    # The walk is past the first elements when it calls isfinite: what it
    # meets there is never looked at again before the copy or the writing.
    elif how == "cycle behind":
        target[0] = target
    elif how == "deep behind":
        target[0] = nest([], 100_000)
    elif how == "strangers behind":
        EvilInt.target = target
        target[0:3] = [{1: "a", "b": 2}, [object(), math.nan, StrSub("sub")], EvilInt(5)]


def spoil_dict(target: dict, how: str) -> None:
    if how == "clear":
        target.clear()
    elif how == "shrink":
        for key in list(target)[len(target) // 3 :]:
            del target[key]
    elif how == "extend":
        for index in range(1000):
            target["e%04d" % index] = "extra %d" % index
    elif how == "lengthen":
        for key, item in list(target.items()):
            if type(item) in (str, bytes):
                target[key] = item * 20
    elif how == "replace all":
        for key in list(target):
            target[key] = "r" + key
    elif how == "replace one by one":
        for key in list(target):
            del target[key]
            target[key] = "r" + key
    elif how == "cycle":
        first, last = next(iter(target)), list(target)[-1]
        target[first] = target
        target[last] = [target]
    elif how == "deep":
        first, last = next(iter(target)), list(target)[-1]
        target[first] = target[last] = nest([], 100_000)
    elif how == "strangers":
        first = next(iter(target))
        target[first] = object()
        target[1] = "an int key"
        target[StrSub("k")] = math.nan
        target["k001"] = EvilInt(5)
        EvilInt.target = []
    elif how == "cycle behind":
        target["k000"] = target
    elif how == "deep behind":
        target["k000"] = nest([], 100_000)
    elif how == "strangers behind":
        target["k000"] = {1: "a", "b": 2}
        target["k001"] = [object(), math.nan, StrSub("sub"), EvilInt(5)]


def spoil(target, how):
    (spoil_dict if type(target) is dict else spoil_list)(target, how)


MUTATIONS = [
    "clear",
    "shrink",
    "extend",
    "lengthen",
    "replace all",
    "replace one by one",
    "cycle",
    "deep",
    "strangers",
    "cycle behind",
    "deep behind",
    "strangers behind",
]

# ---------------------------------------------------------------------------
# Fakes bound on the module


class Sha:
    """A sha256 that runs `hook` on its first update: the large path calls it
    with the first full block, while the value is still being written."""

    def __init__(self, hook):
        self.real = hashlib.sha256()
        self.calls = 0
        self.hook = hook

    def update(self, data):
        self.calls += 1
        self.real.update(data)
        if self.calls == 1 and self.hook:
            self.hook()

    def hexdigest(self):
        return self.real.hexdigest()


def fake_hashlib(hook):
    return types.SimpleNamespace(sha256=lambda: Sha(hook))


REAL = object()  # a fake json's dumps answers what the real one would


def fake_json(hook, answer=REAL):
    def dumps(obj, **kw):
        hook(obj)
        return json.dumps(obj, **kw) if answer is REAL else answer

    return types.SimpleNamespace(dumps=dumps)


class Junk:
    """A gc-tracked object from no free list: each one counts towards a collection."""


def fake_math(hook, at=3):
    calls = [0]
    kept = []

    def isfinite(x):
        calls[0] += 1
        kept.append(Junk())  # kept, so the collector's count of new objects grows
        if calls[0] == at:
            hook()
        return math.isfinite(x)

    return types.SimpleNamespace(isfinite=isfinite)


class Bomb:
    """Garbage in a reference cycle whose finaliser fires `action` at the
    `countdown`-th collection, re-arming itself with new garbage until then."""

    live = True

    def __init__(self, countdown, action):
        self.countdown = countdown
        self.action = action
        self.me = self

    def __del__(self):
        if not Bomb.live:
            return
        if self.countdown <= 1:
            self.action()
        else:
            Bomb(self.countdown - 1, self.action)


# ---------------------------------------------------------------------------
# The mutation cases


def make_mutation_case(trigger, function, target_name, how):
    def run():
        size = SMALL if trigger in ("dumps", "sha256") else LARGE
        value, target = TARGETS[target_name](*size)
        action = lambda *_: spoil(target, how)  # noqa: E731
        if trigger == "update":
            pw.hashlib = fake_hashlib(action)
        elif trigger.startswith("sha256"):
            # After the pre-pass has measured the value, before it is written.
            pw.hashlib = types.SimpleNamespace(sha256=lambda: (action(), hashlib.sha256())[1])
        elif trigger == "dumps":
            pw.json = fake_json(action)
        elif trigger == "isfinite":
            pw.math = fake_math(action)
        elif trigger == "finalizer":
            # Collections run between bytecodes, so they happen inside the
            # Python isfinite the walk calls; the finaliser, not isfinite,
            # spoils the value.
            pw.math = fake_math(lambda: None, at=0)
            Bomb(5, action)
            gc.set_threshold(1)
        try:
            return [FUNCTIONS[function](value)]
        finally:
            gc.set_threshold(700, 10, 10)

    return run


for _trigger, _functions in [
    ("update", ["digest"]),
    ("dumps", ["digest"]),
    ("sha256", ["digest"]),
    ("sha256 large", ["digest"]),
    ("isfinite", ["digest", "graph"]),
    ("finalizer", ["digest", "graph"]),
]:
    for _function in _functions:
        for _target in TARGETS:
            for _how in MUTATIONS:
                CASES[f"{_trigger}/{_function}/{_target}/{_how}"] = make_mutation_case(
                    _trigger, _function, _target, _how
                )


def records(n):
    """Dicts that share their key objects, as a JSON parser makes them."""
    keys = ["%s%d" % (name, n) for name in ("name", "id", "tags", "score", "blob", "note")]
    return [dict(zip(keys, ["n%d" % i * 30, i, ["t", i + 0.5], i * 1.5, b"\x01" * 40, None])) for i in range(n)]


def rekey(rows):
    # New key objects, likely where the old ones were, in the same order.
    for row in rows:
        if type(row) is dict:
            values = list(row.values())
            row.clear()
            row.update(zip(["%s-%d" % (c, len(values)) for c in "zyxwvu"], values))


@case("update/digest/records/rekey")
def _():
    value = records(300)
    pw.hashlib = fake_hashlib(lambda: rekey(value))
    return [digest(value)]


@case("isfinite/digest/records/rekey")
def _():
    value = records(300)
    pw.math = fake_math(lambda: rekey(value), at=20)
    return [digest(value)]


def large_value():
    return list_target(*LARGE)[0]


def small_value():
    return list_target(*SMALL)[0]


# ---------------------------------------------------------------------------
# Module globals deleted or rebound, between calls and during them


@case("globals/FALLBACK deleted between calls")
def _():
    del pw.FALLBACK
    return [digest([{1: 2}]), graph([{1: 2}]), digest(small_value()), graph(small_value())]


@case("globals/FALLBACK found in builtins")
def _():
    del pw.FALLBACK
    marker = builtins.FALLBACK = object()
    try:
        outcomes = [WHOLE_BODY_DIGEST([{1: 2}]) is marker, INDEPENDENT_PRIMITIVE_GRAPH([{1: 2}]) is marker]
        return ["marker" if ok else "not the marker" for ok in outcomes]
    finally:
        del builtins.FALLBACK


@case("globals/namespace cleared between calls")
def _():
    vars(pw).clear()
    return [f(v) for f in (digest, graph) for v in (None, small_value(), [{1: 2}])]


@case("globals/each global deleted between calls")
def _():
    outcomes = []
    for name in ("math", "json", "hashlib", "sys", "JsonBuffer"):
        saved = vars(pw).pop(name)
        outcomes += [digest(small_value()), digest(large_value()), graph(small_value())]
        setattr(pw, name, saved)
    return outcomes


def during_update(change):
    def run():
        pw.hashlib = fake_hashlib(lambda: change())
        return [digest(large_value()), digest(small_value())]

    return run


CASES["globals/update deletes FALLBACK"] = during_update(lambda: vars(pw).pop("FALLBACK", None))
CASES["globals/update rebinds hashlib"] = during_update(lambda: setattr(pw, "hashlib", types.SimpleNamespace()))
CASES["globals/update clears the namespace"] = during_update(lambda: vars(pw).clear())
CASES["globals/update deletes json and math"] = during_update(lambda: [vars(pw).pop(n, None) for n in ("json", "math")])


def during_isfinite(change):
    def run():
        pw.math = fake_math(change, at=1)
        outcomes = [graph(small_value())]
        pw.math = fake_math(change, at=1)
        outcomes.append(digest(large_value()))
        pw.math = fake_math(change, at=1)
        outcomes.append(digest([1.5, {1: 2}]))
        return outcomes

    return run


CASES["globals/isfinite deletes math"] = during_isfinite(lambda: vars(pw).pop("math", None))
CASES["globals/isfinite deletes FALLBACK"] = during_isfinite(lambda: vars(pw).pop("FALLBACK", None))
CASES["globals/isfinite rebinds math"] = during_isfinite(
    lambda: setattr(pw, "math", types.SimpleNamespace(isfinite=lambda x: False))
)
CASES["globals/isfinite clears the namespace"] = during_isfinite(lambda: vars(pw).clear())


@case("globals/isfinite answers oddly")
def _():
    class NoBool:
        def __bool__(self):
            raise RuntimeError("no truth here")

    outcomes = []
    for answer in (NoBool(), NotImplemented, 0.0, "", [1], None):
        pw.math = types.SimpleNamespace(isfinite=lambda x, a=answer: a)
        outcomes += [digest([1.5, "x"]), graph([1.5, "x"])]
    return outcomes


@case("globals/sys whose getrecursionlimit deletes sys")
def _():
    def getrecursionlimit():
        vars(pw).pop("sys", None)
        return 1000

    outcomes = []
    for function in (digest, graph):
        pw.sys = types.SimpleNamespace(getrecursionlimit=getrecursionlimit, _getframe=sys._getframe)
        outcomes.append(function(small_value()))
    return outcomes


@case("globals/sys with odd frames")
def _():
    class Loop:
        @property
        def f_back(self):
            return self

    class Broken:
        @property
        def f_back(self):
            raise LookupError("no frames")

    outcomes = []
    for frame in (Loop(), Broken(), None, 42):
        pw.sys = types.SimpleNamespace(getrecursionlimit=lambda: 1000, _getframe=lambda f=frame: f)
        outcomes += [digest(small_value()), graph(small_value())]
    return outcomes


# ---------------------------------------------------------------------------
# Odd hashlib and json objects, re-entrant calls


@case("hashlib/odd digest objects")
def _():
    class NoUpdate:
        def hexdigest(self):
            return "0" * 64

    class UpdateNotCallable:
        update = 5

        def hexdigest(self):
            return "0" * 64

    class OddHex:
        def update(self, data):
            return data

        def hexdigest(self):
            return 5

    outcomes = []
    for make in (lambda: None, NoUpdate, UpdateNotCallable, OddHex):
        pw.hashlib = types.SimpleNamespace(sha256=make)
        outcomes += [digest(small_value()), digest(large_value())]
    pw.hashlib = types.SimpleNamespace()
    outcomes.append(digest(small_value()))
    return outcomes


@case("hashlib/update keeps every chunk")
def _():
    # Held chunks must stay what they were when passed, even though the
    # writing goes on after update() returns.
    import model

    kept = []

    class Keeper:
        def update(self, data):
            kept.append((data, bytes(data)))

        def hexdigest(self):
            return ""

    outcomes = []
    for value in (large_value(), dict_target(*LARGE)[0], small_value()):
        kept.clear()
        pw.hashlib = types.SimpleNamespace(sha256=Keeper)
        outcomes.append(digest(value))
        sizes = [len(chunk) for chunk, _ in kept]
        whole = b"".join(bytes(chunk) for chunk, _ in kept)
        if any(bytes(chunk) != copy_ for chunk, copy_ in kept):
            outcomes.append("BROKEN a kept chunk changed")
        if whole != model.canonical_form(value):
            outcomes.append("BROKEN the chunks are not the form")
        if len(kept) > 1 and set(sizes[:-1]) != {65536}:
            outcomes.append(f"BROKEN chunk sizes {sizes}")
        if not all(type(chunk) is bytes for chunk, _ in kept):
            outcomes.append("chunks of " + ", ".join(sorted({type(c).__name__ for c, _ in kept})))
    kept.clear()
    return outcomes


@case("json/odd answers from dumps")
def _():
    class EvilStr(str):
        def encode(self, *args):
            vars(pw).clear()
            return b"evil"

    outcomes = []
    for answer in (b"bytes", None, 5, "non-ascii \u00e9 \U0001d11e", "\ud800", EvilStr("x"), "x" * 1_000_000):
        saved = dict(vars(pw))
        pw.json = fake_json(lambda obj: None, answer)
        outcomes.append(digest(small_value()))
        vars(pw).update(saved)
    return outcomes


@case("json/dumps spoils the typed object it is given")
def _():
    def spoil_typed(obj):
        obj.clear()
        obj.append(obj)

    pw.json = fake_json(spoil_typed, answer="[]")
    return [digest(small_value()), digest({"a": [1, 2]}), digest(None)]


@case("reentrant/update calls both functions on the value")
def _():
    value = large_value()
    pw.hashlib = fake_hashlib(lambda: (digest(value), graph(value)))
    return [digest(value)]


@case("reentrant/update recurses until the budget says no")
def _():
    value = large_value()
    pw.hashlib = types.SimpleNamespace(sha256=lambda: Sha(lambda: digest(value)))
    return [digest(value)]


@case("reentrant/isfinite calls both functions on the value")
def _():
    value = small_value()
    pw.math = fake_math(lambda: (digest(value), graph(value)), at=2)
    first = graph(value)
    pw.math = fake_math(lambda: (digest(value), graph(value)), at=2)
    return [first, digest(value)]


@case("finalizer/collections around a clone")
def _():
    # The collector runs between bytecodes; the clone calls no Python code, so
    # the finalisers fire after it. The copy must be whole all the same.
    value = [mixed(50, 20) for _ in range(20)]
    Bomb(2, lambda: value.clear())
    gc.set_threshold(1)
    try:
        return [graph(value), digest(value)]
    finally:
        gc.set_threshold(700, 10, 10)


@case("threads/another thread mutates the value")
def _():
    # The real sha256 releases the interpreter lock while it hashes each
    # 64 KiB block, so the other thread changes the list mid-stream.
    value = large_value()
    stop = threading.Event()

    def mutate():
        turn = 0
        while not stop.is_set():
            turn += 1
            if turn % 5 == 0:
                value.append("m%d " % turn * 40)
            elif turn % 5 == 1 and len(value) > 10:
                value.pop(len(value) // 2)
            elif turn % 5 == 2 and value:
                value[turn % len(value)] = "r%d " % turn * 80  # frees the old one
            elif turn % 5 == 3:
                value.insert(0, [turn + 0.5, b"\x00"])
            elif len(value) > 400:
                del value[:100]
            else:  # a cycle, for a moment
                value.append(value)
                value.pop()

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    thread = threading.Thread(target=mutate)
    thread.start()
    outcomes = set()
    try:
        for _ in range(40):
            outcomes.add(digest(value))
            outcomes.add(graph(value))
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)
    return sorted(outcomes)


def failing_allocations(function_name, make):
    """Fails each allocation of a call in turn, one at a time, until 200 calls
    in a row succeed: every call must end with the normal answer or with
    MemoryError."""

    def run():
        import _testcapi

        function = {"digest": WHOLE_BODY_DIGEST, "graph": INDEPENDENT_PRIMITIVE_GRAPH}[function_name]
        value = make()
        normal = function(value)
        outcomes, start, ok = set(), 0, 0
        while ok < 200:
            _testcapi.set_nomemory(start, start + 1)
            try:
                result = function(value)
            except MemoryError:
                result = MemoryError
            except BaseException as exc:  # noqa: BLE001 - recorded below
                result = exc
            finally:
                _testcapi.remove_mem_hooks()
            start += 1
            ok = ok + 1 if result is not MemoryError else 0
            if result is MemoryError:
                outcomes.add("raised MemoryError")
            elif isinstance(result, BaseException):
                kind = "BROKEN" if isinstance(result, SystemError) else "raised"
                outcomes.add(f"{kind} {type(result).__name__}: {result}")
            elif result == normal and type(result) is type(normal):
                outcomes.add("result")
            else:
                outcomes.add("BROKEN a different answer")
        return sorted(outcomes)

    return run


MEMORY_VALUES = {
    "small": lambda: {
        "k%d" % i: [i, -(2**70) * i, i + 0.25, "t\u00e9%d" % i, b"\x00" * i, (None, True, ()), {"z": [[]]}]
        for i in range(30)
    },
    "large": lambda: mixed(300, 300) + [{"a": {"b": [1.5, 2**100]}}],
    "dict large": lambda: dict({"k%03d" % i: v for i, v in enumerate(mixed(100, 50))}, zz=list(range(300))),
    "deep": lambda: nest([], 31) + [[(1.5, "x", b"y", {"k": None})]],
    "shared": lambda: [[SHARED_LIST] * 3] * 300,
}
for _function in ("digest", "graph"):
    for _name, _make in MEMORY_VALUES.items():
        CASES[f"memory/{_function}/{_name}"] = failing_allocations(_function, _make)


def memory_errors_over(error, call):
    """How many of a call's allocations, failed one at a time until 200
    calls in a row end without MemoryError, end it with a MemoryError over
    `error` (as its context) instead of `error` itself."""
    import _testcapi

    count, start, ok = 0, 0, 0
    while ok < 200:
        _testcapi.set_nomemory(start, start + 1)
        try:
            call()
        except MemoryError as exc:
            count += isinstance(exc.__context__, error)
            ok = -1
        except error:
            pass
        finally:
            _testcapi.remove_mem_hooks()
        start += 1
        ok += 1
    return count


def memory_while_the_module_adds_its_entries():
    # The module's own error (an int past the int-to-str limit, three
    # levels down) gets an entry of the module's at each level: one that
    # cannot be had for memory leaves the error as it was. The interpreter
    # lets a MemoryError over it through where the calling frame's own entry
    # cannot be had, as it does for str() alone; the digest may do so no
    # more often.
    limit = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(4300)
    try:
        big = 10**5000
        value = [[{"k": big}]]
        own = memory_errors_over(ValueError, lambda: WHOLE_BODY_DIGEST(value))
        interpreter = memory_errors_over(ValueError, lambda: str(big))
    finally:
        sys.set_int_max_str_digits(limit)
    if own <= interpreter:
        return ["the error stays"]
    return [f"BROKEN {own} MemoryErrors over the error, against {interpreter} for str()"]


CASES["memory/digest/while the module adds its traceback entries"] = memory_while_the_module_adds_its_entries


# ---------------------------------------------------------------------------
# JsonBuffer subclasses and odd constructions


def buffer_case(name):
    def register(function):
        def run():
            return function(pw.JsonBuffer)

        CASES[name] = run
        return function

    return register


def outcome_of(call):
    try:
        call()
    except SystemError as exc:
        return f"BROKEN SystemError: {exc}"
    except Exception as exc:  # noqa: BLE001
        return "raised " + type(exc).__name__
    return "ok"


LOG: list = []
KEPT: list = []


@buffer_case("buffer/subclass with a finaliser")
def _(JsonBuffer):
    class Logged(JsonBuffer):
        def __del__(self):
            LOG.append(type(self).__name__)

    before = len(LOG)
    Logged(hashlib.sha256())
    holder = types.SimpleNamespace()
    holder.buffer = Logged(holder)  # a cycle through the digest field
    del holder
    gc.collect()
    ran = len(LOG) - before
    del LOG[before:]
    return [f"finalisers ran {ran}"]


@buffer_case("buffer/subclass that resurrects itself")
def _(JsonBuffer):
    class Phoenix(JsonBuffer):
        def __del__(self):
            LOG.append("del")
            if len(KEPT) < 1:
                KEPT.append(self)

    before = len(LOG)
    Phoenix(hashlib.sha256())
    holder = types.SimpleNamespace()
    holder.buffer = Phoenix(holder)
    del holder
    gc.collect()
    revived = len(KEPT)
    outcomes = [f"revived {revived}"]
    if KEPT:
        outcomes.append(outcome_of(lambda: pickle.dumps(KEPT[0])))
    KEPT.clear()  # gone for good: the finaliser does not run twice
    gc.collect()
    outcomes.append(f"finalisers ran {len(LOG) - before}")
    del LOG[before:]
    return outcomes


@buffer_case("buffer/finaliser that raises")
def _(JsonBuffer):
    class Raising(JsonBuffer):
        def __del__(self):
            raise RuntimeError("from __del__")

    hook, sys.unraisablehook = sys.unraisablehook, lambda unraisable: None
    try:
        Raising(hashlib.sha256())
        holder = types.SimpleNamespace()
        holder.buffer = Raising(holder)
        del holder
        gc.collect()
    finally:
        sys.unraisablehook = hook
    return ["ok"]


@buffer_case("buffer/odd constructions")
def _(JsonBuffer):
    class NoInit(JsonBuffer):
        def __init__(self, *args, **kwargs):
            pass

    class Slotted(JsonBuffer):
        __slots__ = ("extra",)

        def __del__(self):
            self.extra = None

    twice = JsonBuffer(hashlib.sha256())
    return [
        outcome_of(lambda: NoInit(1, 2, 3)),
        outcome_of(lambda: JsonBuffer.__new__(JsonBuffer)),
        outcome_of(lambda: JsonBuffer.__new__(NoInit)),
        outcome_of(lambda: twice.__init__(hashlib.sha256())),
        outcome_of(lambda: twice.__init__()),
        outcome_of(lambda: Slotted(hashlib.sha256())),
        outcome_of(lambda: JsonBuffer(digest=None)),
        outcome_of(lambda: gc.get_referents(JsonBuffer([]))),
    ]


@buffer_case("buffer/pickling and copying refused")
def _(JsonBuffer):
    class Sub(JsonBuffer):
        pass

    def calls(buffer):
        return (
            lambda: pickle.dumps(buffer),
            lambda: copy.copy(buffer),
            lambda: copy.deepcopy(buffer),
            lambda: buffer.__reduce_ex__(2),
            lambda: buffer.__reduce__(),
            lambda: buffer.__setstate__({}),
            lambda: buffer.__reduce__(1),
            lambda: buffer.__setstate__(),
        )

    outcomes = []
    for buffer in (JsonBuffer(hashlib.sha256()), Sub(hashlib.sha256())):
        for call in calls(buffer):
            outcomes.append(outcome_of(call))
    return outcomes


@buffer_case("buffer/digest whose finaliser reaches the buffer")
def _(JsonBuffer):
    class Holder:
        def __del__(self):
            # The buffer is being cleared or freed around us.
            outcome_of(lambda: pickle.dumps(self.buffer))
            outcome_of(lambda: gc.get_referents(self.buffer))

    holder = Holder()
    holder.buffer = JsonBuffer(holder)
    del holder
    gc.collect()
    return ["ok"]


# ---------------------------------------------------------------------------
# Running


def snapshot():
    return dict(vars(pw)), sys.getrecursionlimit()


def restore(saved) -> None:
    namespace, limit = saved
    Bomb.live = False
    gc.collect()
    Bomb.live = True
    gc.set_threshold(700, 10, 10)
    vars(pw).clear()
    vars(pw).update(namespace)
    sys.setrecursionlimit(limit)
    EvilInt.target = []


def run_case(name):
    """The outcomes of the case's last warm-up run, and what its measured runs
    left behind."""
    function = CASES[name]

    def once():
        saved = snapshot()
        try:
            return function()
        finally:
            restore(saved)

    outcomes = []
    for _ in range(WARM_UP):
        outcomes = once()
    growth = measure_growth(once, [ORIGINAL_FALLBACK, SHARED_TEXT, SHARED_LIST, pw], rounds=RUNS, warm_up=0)
    return outcomes, asdict(growth)


def main(names) -> None:
    for name in names:
        print(json.dumps({"start": name}), flush=True)
        try:
            outcomes, growth = run_case(name)
        except Exception as exc:  # noqa: BLE001 - a fault of the case itself
            outcomes, growth = [f"HARNESS {type(exc).__name__}: {exc}"], {}
        print(json.dumps({"done": name, "outcomes": outcomes, "growth": growth}), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
