"""Repeated calls leave nothing behind: no references, no memory, no objects.

Every case runs a call many times after a warm-up and then compares the
reference counts of its inputs and of FALLBACK, the memory traced by
tracemalloc and the number of live blocks and gc objects with what they were
before. A leak of one object per call shows as hundreds of blocks.
"""

import hashlib
import math
import sys
import types

import pytest

import kelvaroth.drummelin.qez._primitive_walk as _pw
from support import Growth, doubling_chain, measure_growth, python313, run_python_report, vectorcall

ROUNDS = 600
WARM_UP = 60
MAX_BLOCKS = 40  # live-block growth allowed over ROUNDS calls
MAX_TRACED = 16 * 1024  # bytes

SMALL = {
    "text": 'plain, "quoted", \\ é ☃ 𝄞 \ud800',
    "numbers": [0, -1, 2**70, -(2**200), 1.5, -0.0, 5e-324],
    "flags": (None, True, False),
    "blob": b"\x00\xff" * 8,
    "nested": {"a": [(), [], {}], "b": ((1,), [[2.25]])},
}
# More than 256 elements: the digest streams it; over 64 KiB of form, so
# update() is called while the writing goes on.
LARGE = ["item %d " % i + "x" * 300 for i in range(300)] + [1.5, None, SMALL]
DECLINED = [
    [1, {1: "int key"}],
    [1.0, math.nan],
    {"k": {"k": {1, 2}}},
]


def _cycle():
    outer = [1]
    outer.append((outer,))
    return outer


DECLINED += [_cycle(), doubling_chain(23)]  # the chain passes LIMIT for the copy only


def outcome(call):
    try:
        result = call()
    except Exception as exc:  # noqa: BLE001 - the kind is what is checked
        return type(exc).__name__
    return "FALLBACK" if result is _pw.FALLBACK else "result"


def measure(call, watched):
    return measure_growth(lambda: outcome(call), watched, rounds=ROUNDS, warm_up=WARM_UP)


def assert_flat(growth: Growth):
    assert growth.refs == [0] * len(growth.refs), growth
    # sys.getallocatedblocks() counts only the interpreter's own allocator; it
    # is 0 under PYTHONMALLOC=malloc (the sanitizer run), where tracemalloc
    # still sees everything.
    assert growth.blocks <= MAX_BLOCKS, growth
    assert growth.objects <= MAX_BLOCKS, growth
    assert growth.traced <= MAX_TRACED, growth


# ---------------------------------------------------------------------------
# The call surface


WALKERS = ["independent_primitive_graph", "whole_body_digest"]
token = object()
# (label, how to call F, the TypeError text's tail)
BAD_CALLS = [
    ("no argument", lambda f: f(), "takes exactly 1 positional argument (0 given)"),
    ("two arguments", lambda f: f(token, token), "takes exactly 1 positional argument (2 given)"),
    ("two and a keyword", lambda f: f(token, token, value=token), "(2 given)"),
    ("duplicate", lambda f: f(token, value=token), "got multiple values for keyword argument 'value'"),
    ("unexpected", lambda f: f(x=token), "got an unexpected keyword argument 'x'"),
    ("unexpected after value", lambda f: f(value=token, x=token), "unexpected keyword argument 'x'"),
    ("non-text keyword", lambda f: vectorcall(f, (), (1,), (token,)), "keywords must be strings"),
]
ABI_BAD_CALLS = [
    ("positional", lambda f: f(token), "takes no arguments (1 given)"),
    ("keyword", lambda f: f(x=token), "takes no keyword arguments"),
    ("both", lambda f: f(token, x=token), "takes no keyword arguments"),
]


@pytest.mark.parametrize("name", WALKERS)
@pytest.mark.parametrize("label, call, message", BAD_CALLS, ids=[c[0] for c in BAD_CALLS])
def test_argument_errors_leak_nothing(name, label, call, message):
    function = getattr(_pw, name)
    with pytest.raises(TypeError, match=".*" + message.replace("(", r"\(").replace(")", r"\)")):
        call(function)
    assert_flat(measure(lambda: call(function), [token, _pw.FALLBACK, function]))


@pytest.mark.parametrize("label, call, message", ABI_BAD_CALLS, ids=[c[0] for c in ABI_BAD_CALLS])
def test_compiled_abi_errors_leak_nothing(label, call, message):
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        call(_pw.compiled_abi)
    assert_flat(measure(lambda: call(_pw.compiled_abi), [token]))


def test_compiled_abi_leaks_nothing():
    assert_flat(measure(_pw.compiled_abi, [_pw.FALLBACK]))


# ---------------------------------------------------------------------------
# Accepted and declined values


@pytest.mark.parametrize("name", WALKERS)
@pytest.mark.parametrize("value", [None, 7, "text", SMALL, LARGE], ids=["None", "int", "str", "small", "large"])
def test_accepted_values_leak_nothing(name, value):
    function = getattr(_pw, name)
    assert outcome(lambda: function(value)) == "result"
    children = list(value.values()) if type(value) is dict else list(value) if type(value) is list else []
    growth = measure(lambda: function(value), [value, _pw.FALLBACK, *children[:5]])
    assert_flat(growth)


DECLINED_CASES = [(name, value) for name in WALKERS for value in DECLINED[:-1]]
DECLINED_CASES.append(("independent_primitive_graph", DECLINED[-1]))  # the digest accepts it


@pytest.mark.parametrize(
    "name, value",
    DECLINED_CASES,
    ids=[f"{n}-{kind}" for n in WALKERS for kind in ("int key", "nan", "set", "cycle")] + ["doubling chain"],
)
def test_declined_values_leak_nothing(name, value):
    function = getattr(_pw, name)
    assert outcome(lambda: function(value)) == "FALLBACK"
    assert_flat(measure(lambda: function(value), [value, _pw.FALLBACK, value[0] if type(value) is list else value]))


@pytest.mark.parametrize("name", WALKERS)
def test_declined_by_the_budget_leaks_nothing(name):
    function = getattr(_pw, name)
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(511)
    try:
        assert outcome(lambda: function(SMALL)) == "FALLBACK"
        assert_flat(measure(lambda: function(SMALL), [SMALL, _pw.FALLBACK]))
    finally:
        sys.setrecursionlimit(limit)


# ---------------------------------------------------------------------------
# Calls that raise part way


class FailingSha:
    """A sha256 whose update raises on its second call (the first full block
    of the large path goes through)."""

    def __init__(self):
        self.real = hashlib.sha256()
        self.calls = 0

    def update(self, data):
        self.calls += 1
        if self.calls == 2:
            raise OSError("disk on fire")
        self.real.update(data)

    def hexdigest(self):
        return self.real.hexdigest()


def raising_isfinite(x):
    raise ArithmeticError("no floats today")


def raising_dumps(obj, **kw):
    raise ValueError("not serialising that")


# (label, function name, value, how to rebind the module, expected exception)
RAISING = [
    (
        "update mid-stream",
        "whole_body_digest",
        LARGE,
        lambda pw: setattr(pw, "hashlib", types.SimpleNamespace(sha256=FailingSha)),
        "OSError",
    ),
    (
        "update on the small path",
        "whole_body_digest",
        SMALL,
        lambda pw: setattr(pw, "hashlib", types.SimpleNamespace(sha256=FailingSha)),
        "result",
    ),
    (
        "dumps raises",
        "whole_body_digest",
        SMALL,
        lambda pw: setattr(pw, "json", types.SimpleNamespace(dumps=raising_dumps)),
        "ValueError",
    ),
    (
        "isfinite raises",
        "whole_body_digest",
        SMALL,
        lambda pw: setattr(pw, "math", types.SimpleNamespace(isfinite=raising_isfinite)),
        "ArithmeticError",
    ),
    (
        "isfinite raises",
        "independent_primitive_graph",
        SMALL,
        lambda pw: setattr(pw, "math", types.SimpleNamespace(isfinite=raising_isfinite)),
        "ArithmeticError",
    ),
    (
        "isfinite raises, large",
        "whole_body_digest",
        LARGE,
        lambda pw: setattr(pw, "math", types.SimpleNamespace(isfinite=raising_isfinite)),
        "ArithmeticError",
    ),
    ("math deleted", "independent_primitive_graph", SMALL, lambda pw: delattr(pw, "math"), "NameError"),
    ("sys deleted", "whole_body_digest", SMALL, lambda pw: delattr(pw, "sys"), "NameError"),
    ("sys deleted", "independent_primitive_graph", SMALL, lambda pw: delattr(pw, "sys"), "NameError"),
    ("hashlib deleted", "whole_body_digest", SMALL, lambda pw: delattr(pw, "hashlib"), "NameError"),
    ("FALLBACK deleted", "whole_body_digest", DECLINED[0], lambda pw: delattr(pw, "FALLBACK"), "NameError"),
    ("FALLBACK deleted", "independent_primitive_graph", DECLINED[0], lambda pw: delattr(pw, "FALLBACK"), "NameError"),
    ("too many digits", "whole_body_digest", [10**5000], lambda pw: None, "ValueError"),
    ("too many digits, large", "whole_body_digest", [10**5000] * 300, lambda pw: None, "ValueError"),
]


@pytest.mark.parametrize("label, name, value, rebind, expected", RAISING, ids=[f"{c[1]}: {c[0]}" for c in RAISING])
def test_raising_calls_leak_nothing(pw, label, name, value, rebind, expected):
    function = getattr(pw, name)
    fallback = vars(pw).get("FALLBACK")
    rebind(pw)
    got = outcome(lambda: function(value))
    assert got == expected
    watched = [value, fallback, value[0] if type(value) is list else value]
    assert_flat(measure(lambda: function(value), watched))


# ---------------------------------------------------------------------------
# JsonBuffer


def test_json_buffer_leaks_nothing():
    buffer_type = _pw.JsonBuffer
    digest = hashlib.sha256()

    def make():
        buffer_type(digest)
        buffer_type(digest=digest)
        for bad in (
            lambda: buffer_type(),
            lambda: buffer_type(digest, digest),
            lambda: buffer_type(digest, digest=digest),
            lambda: buffer_type(x=1),
            lambda: buffer_type(digest).__reduce__(),
            lambda: buffer_type(digest).__setstate__(None),
        ):
            try:
                bad()
            except TypeError:
                pass
            else:
                raise AssertionError("accepted")

    assert_flat(measure(make, [digest, buffer_type]))


# ---------------------------------------------------------------------------
# Failed imports, each in a fresh interpreter

ATTEMPTS = 2000
PRELUDE = (
    "import builtins, importlib, sys, warnings\n"
    "from support import measure_growth\n"
    f"ATTEMPTS = {ATTEMPTS}\n"
    "WARM_UP = 1000\n"
)
IMPORT_LOOP = r"""
outcomes = set()
def attempt():
    try:
        load()
    except FAILURE:
        outcomes.add("failed")
    else:
        outcomes.add("imported")
# The interpreter's own tables take a while to settle; after that one object
# kept per attempt would show as thousands of allocations.
growth = measure_growth(attempt, rounds=ATTEMPTS, warm_up=WARM_UP)
result = {
    "outcomes": sorted(outcomes),
    "blocks": growth.blocks,
    "objects": growth.objects,
    "traced": growth.traced,
    "allocations": growth.allocations,
    "pymalloc": sys.getallocatedblocks() > 0,
}
restore()
result["after"] = list(load().compiled_abi())
report(result)
"""

# Loads the 3.12 build under 3.13: the version warning, made an error, fails
# the import before anything else is set up.
UNDER_313 = r"""
import importlib.machinery, importlib.util
warnings.simplefilter("error", RuntimeWarning)
FAILURE = RuntimeWarning
def load():
    loader = importlib.machinery.ExtensionFileLoader(NAME, EXTENSION)
    spec = importlib.util.spec_from_file_location(NAME, EXTENSION, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module
def restore():
    warnings.simplefilter("ignore", RuntimeWarning)
"""

# Failures injected into a 3.12 import while it imports the modules the walks
# need or binds the builtins: a standard module whose import fails, or a
# builtin that is missing.
INJECTED = r"""
WHAT = sys.argv[1]
FAILURE = (ImportError, NameError)
class Refuse:
    def find_spec(self, name, path=None, target=None):
        if name == WHAT:
            raise ImportError("refused " + name)
        return None
saved = {}
if WHAT in ("math", "json", "hashlib", "sys"):
    saved[WHAT] = sys.modules.pop(WHAT, None)
    sys.meta_path.insert(0, Refuse())
else:
    saved[WHAT] = getattr(builtins, WHAT)
    delattr(builtins, WHAT)
def load():
    sys.modules.pop(NAME, None)
    return importlib.import_module(NAME)
def restore():
    if WHAT in ("math", "json", "hashlib", "sys"):
        sys.meta_path.pop(0)
        if saved[WHAT] is not None:
            sys.modules[WHAT] = saved[WHAT]
    else:
        setattr(builtins, WHAT, saved[WHAT])
"""


def check_import_report(report):
    assert report["outcomes"] == ["failed"]
    assert report["objects"] <= MAX_BLOCKS, report
    if report["pymalloc"]:
        # The import system's own tables grow by a few hundred blocks over
        # the attempts, more or less with the hash seed; one object lost per
        # attempt is ATTEMPTS or more. Those tables grow in steps, so their
        # bytes vary more than their blocks (10 to 37 KiB seen); a buffer
        # that grows on every attempt passes 64 KiB.
        assert report["blocks"] <= ATTEMPTS // 2, report
        assert report["allocations"] <= ATTEMPTS // 2, report
        assert report["traced"] <= ATTEMPTS * 32, report
    else:
        # Plain malloc (the sanitizer run): the interpreter's own import
        # tables keep growing here for thousands of attempts, with or without
        # this module, so only a lost module-sized object per attempt shows.
        assert report["traced"] <= ATTEMPTS * 128, report
    assert report["after"] == [3, 12, 64, "qez-exact-primitives-v1"]


def test_failed_import_under_a_newer_python_leaks_nothing():
    python = python313()
    if python is None:
        pytest.skip("no CPython 3.13 to load the 3.12 build into")
    check_import_report(run_python_report(PRELUDE + UNDER_313 + IMPORT_LOOP, executable=python))


@pytest.mark.parametrize("what", ["math", "json", "hashlib", "sys", "object", "id"])
def test_failed_import_leaks_nothing(what):
    check_import_report(run_python_report(PRELUDE + INJECTED + IMPORT_LOOP, what))
