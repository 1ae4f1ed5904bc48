"""Helpers shared by the tests (and the benchmark's checks): child
interpreters, calling and threads, value builders, the independence checker
for a copy, and memory measurements.

Nothing here imports the extension, so a child interpreter may import this
module and still decide what is in sys.modules when the extension comes in.
"""

from __future__ import annotations

import ctypes
import functools
import gc
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import traceback
import tracemalloc
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

ROOT = Path(__file__).resolve().parents[2]
HELPERS = ROOT / "tests" / "helpers"
NAME = "kelvaroth.drummelin.qez._primitive_walk"
EMPTY_TUPLE = ()  # the interpreter's shared one
TIMEOUT = 600  # seconds for any child interpreter: sanitizer builds are slow
SMALL_STACK = 256 * 1024  # far below the main thread's: deep native recursion would overrun it
TAG = "qez-exact-primitives-v1"  # the last item of compiled_abi()

MOST_HELPERS = 3  # helper threads that write a large digest's pieces


def threads_of_a_large_digest(cap: int | None = None) -> int:
    """The threads a large digest keeps besides the calling one, with the
    threads capped at `cap`: the hashing thread from two threads on, and a
    helper for each one beyond two, up to MOST_HELPERS."""
    allowed = len(os.sched_getaffinity(0))
    threads = allowed if cap is None else min(cap, allowed)
    return 0 if threads < 2 else 1 + min(MOST_HELPERS, threads - 2)


# ---------------------------------------------------------------------------
# Child interpreters


def _child_env(extra: dict | None = None) -> dict:
    """This interpreter's environment (so a sanitizer run's preload and
    options carry over), with the repository (the package, the model, the
    corpus) and the tests' helpers importable."""
    env = dict(os.environ)
    paths = [str(ROOT), str(HELPERS)]
    if env.get("PYTHONPATH"):
        paths.append(env["PYTHONPATH"])
    env["PYTHONPATH"] = os.pathsep.join(paths)
    env.update(extra or {})
    return env


def _run(
    argv: list[str], timeout: float, env: dict | None, cwd: Path = ROOT, stdin: str | None = None
) -> subprocess.CompletedProcess:
    return subprocess.run(
        argv, cwd=cwd, env=_child_env(env), input=stdin, capture_output=True, text=True, timeout=timeout
    )


def run_python(
    code: str,
    *args: str,
    executable: str = sys.executable,
    timeout: float = TIMEOUT,
    env: dict | None = None,
) -> subprocess.CompletedProcess:
    """Runs `code` (dedented) with `args` in a new interpreter, from the
    repository root, with `env` added to the environment; its output is
    captured as text."""
    return _run([executable, "-c", textwrap.dedent(code), *args], timeout, env)


def run_module(
    module: str,
    *args: str,
    timeout: float = TIMEOUT,
    env: dict | None = None,
    cwd: Path = ROOT,
    stdin: str | None = None,
) -> subprocess.CompletedProcess:
    """`python -m module args` the way run_python runs a snippet, with `env`
    added to the environment, in `cwd` and given `stdin` as its input."""
    return _run([sys.executable, "-m", module, *args], timeout, env, cwd, stdin)


# Available to every reporting snippet: NAME, EXTENSION (the built module's
# path), `entries(exc)` (the names in an exception's traceback),
# `report(obj)`, which hands a JSON-able result back to the test, and
# `bare_package()`. It imports
# nothing at module level, so that a snippet decides what is in sys.modules
# when it imports the extension.
_PRELUDE = """\
NAME = {name!r}
EXTENSION = {extension!r}

def entries(exc):
    import traceback
    return [frame.name for frame in traceback.extract_tb(exc.__traceback__)]

def report(obj):
    import json
    with open({report!r}, "w") as channel:
        json.dump(obj, channel)

def bare_package():
    # The package's __init__ imports the extension; this puts the package in
    # sys.modules unexecuted, so the snippet decides when the extension loads.
    import importlib.util, sys
    import kelvaroth.drummelin
    spec = importlib.util.find_spec("kelvaroth.drummelin.qez")
    sys.modules[spec.name] = importlib.util.module_from_spec(spec)
"""


@functools.cache
def extension_path() -> str:
    """The built module's file, found without importing it."""
    import importlib.util

    spec = importlib.util.find_spec(NAME)
    assert spec is not None and spec.origin, f"{NAME} is not built"
    return spec.origin


def run_python_report(code: str, *args: str, executable: str = sys.executable, timeout: float = TIMEOUT) -> Any:
    """Runs `code` as run_python does, after the reporting prelude; it must
    exit cleanly and call report() once. Returns what it reported."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "report.json")
        prelude = _PRELUDE.format(name=NAME, extension=extension_path(), report=path)
        proc = run_python(prelude + textwrap.dedent(code), *args, executable=executable, timeout=timeout)
        assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr[-4000:]}"
        assert os.path.exists(path), f"nothing reported\n{proc.stdout}\n{proc.stderr[-4000:]}"
        with open(path) as channel:
            return json.load(channel)


@functools.cache
def cpython(version: str) -> str | None:
    """A CPython of this version ("3.13") that really runs (a pyenv shim on
    PATH may not), from pyenv's versions or PATH, or None."""
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates = sorted(glob.glob(os.path.join(root, "versions", version + ".*", "bin", "python" + version)))
    candidates.append(shutil.which("python" + version))
    check = (
        "import sys, platform; "
        f"assert sys.version_info[:2] == {tuple(map(int, version.split('.')))} "
        "and platform.python_implementation() == 'CPython'"
    )
    for candidate in filter(None, candidates):
        if run_python(check, executable=candidate).returncode == 0:
            return candidate
    return None


def python313() -> str | None:
    """A CPython 3.13 that really runs, or None."""
    return cpython("3.13")


def under_sanitizer() -> bool:
    return "libasan" in os.environ.get("LD_PRELOAD", "")


# ---------------------------------------------------------------------------
# Calling, tracebacks and threads


def child_status(pid: int, seconds: float = 120) -> int:
    """The exit code of the forked child `pid`, which must end within
    `seconds`; a child that hangs is killed and fails the caller."""
    import signal
    import time

    deadline = time.monotonic() + seconds
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            raise AssertionError(f"the child {pid} hangs")
        time.sleep(0.01)


def vectorcall(f, args, kwnames=None, kwvalues=()):
    """Calls f through the fast calling convention with any keyword-name
    tuple (None for no keywords): C callers may pass names that are not str."""
    call = ctypes.pythonapi.PyObject_Vectorcall
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.c_void_p]
    stack = (ctypes.py_object * max(1, len(args) + len(kwvalues)))(*args, *kwvalues)
    names = None if kwnames is None else id(kwnames)  # NULL for "no keywords"; kwnames stays alive
    return call(f, stack, len(args), names)


class FakeSys:
    """A stand-in for `sys`, bound on the module for its recursion budget: a
    fixed recursion limit and a chosen starting frame (None, with which the
    budget says yes at once)."""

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


def module_entries(exc: BaseException) -> list[str]:
    """The module's own traceback entries, outermost first."""
    names = [frame.name for frame in traceback.extract_tb(exc.__traceback__)]
    return [name for name in names if name.startswith(NAME)]


def in_thread(fn: Callable[[], Any], stack_size: int = 0) -> Any:
    """Runs fn on a new thread, with a stack of `stack_size` bytes if given,
    and returns its result or raises its exception."""
    outcome: dict = {}

    def run() -> None:
        try:
            outcome["result"] = fn()
        except BaseException as exc:  # noqa: BLE001 - handed back to the caller
            outcome["error"] = exc

    old = threading.stack_size(stack_size) if stack_size else None
    try:
        thread = threading.Thread(target=run)
        thread.start()
    finally:
        if old is not None:
            threading.stack_size(old)
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]


# ---------------------------------------------------------------------------
# Values


def cyclic_list() -> list:
    """[1, itself]."""
    value: list = [1]
    value.append(value)
    return value


def mutual_lists() -> list:
    """Two lists, each holding the other; the first."""
    a: list = []
    b: list = [a]
    a.append(b)
    return a


def nest(inner, levels: int, wrap: Callable[[Any], Any] = lambda value: [value]):
    """`inner` wrapped `levels` times (in a list unless told otherwise)."""
    for _ in range(levels):
        inner = wrap(inner)
    return inner


def doubling_chain(levels: int, bottom: Any = 1):
    """x0 = bottom, x(k+1) = [xk, xk]: levels + 1 distinct objects whose
    expanded form doubles with each level."""
    value = bottom
    for _ in range(levels):
        value = [value, value]
    return value


# ---------------------------------------------------------------------------
# The copy


def assert_independent_copy(copy, original) -> None:
    """`copy` equals `original` with the same exact type at every node; every
    dict, list and non-empty tuple in it is new and held by one place only,
    every list tracked by the collector; an empty tuple is the interpreter's shared one;
    scalars and dict keys are the original's own objects, keys in order."""
    assert copy == original
    originals: set[int] = set()

    def collect(item) -> None:
        if type(item) in (list, tuple, dict) and id(item) not in originals:
            originals.add(id(item))
            for child in item.values() if type(item) is dict else item:
                collect(child)

    collect(original)
    seen: set[int] = set()

    def check(new, old, path: str) -> None:
        kind = type(old)
        assert type(new) is kind, f"{path}: {type(new).__name__} for {kind.__name__}"
        if kind is tuple and not old:
            assert new is EMPTY_TUPLE, f"{path}: not the shared empty tuple"
        elif kind is dict or kind is list or kind is tuple:
            assert id(new) not in originals, f"{path}: the input's own {kind.__name__}"
            assert id(new) not in seen, f"{path}: a {kind.__name__} held twice in the copy"
            seen.add(id(new))
            if kind is list:  # dicts and tuples of scalars may be untracked by the interpreter itself
                assert gc.is_tracked(new), f"{path}: a list the collector cannot see"
            assert len(new) == len(old), path
            if kind is dict:
                for key_new, key_old in zip(new, old):
                    assert key_new is key_old, f"{path}: key {key_old!r} not shared or reordered"
                    check(new[key_new], old[key_old], f"{path}[{key_old!r}]")
            else:
                for index, (a, b) in enumerate(zip(new, old)):
                    check(a, b, f"{path}[{index}]")
        else:
            assert new is old, f"{path}: scalar {old!r} not shared"

    check(copy, original, "value")


# ---------------------------------------------------------------------------
# Memory


@dataclass
class Growth:
    """What `rounds` calls left behind: reference-count changes of the watched
    objects, and growth of the interpreter's allocated blocks (0 under
    PYTHONMALLOC=malloc), of gc-tracked objects, of bytes traced by
    tracemalloc and of traced allocations still alive."""

    refs: list[int]
    blocks: int
    objects: int
    traced: int
    allocations: int


def measure_growth(call: Callable[[], Any], watched=(), *, rounds: int, warm_up: int) -> Growth:
    """Calls `call` warm_up times, then `rounds` times under measurement."""
    for _ in range(warm_up):
        call()
    gc.collect()
    refs = [sys.getrefcount(obj) for obj in watched]
    tracemalloc.start()
    blocks = sys.getallocatedblocks()
    objects = len(gc.get_objects())
    try:
        for _ in range(rounds):
            call()
        gc.collect()
        traced = tracemalloc.get_traced_memory()[0]
        objects = len(gc.get_objects()) - objects
        blocks = sys.getallocatedblocks() - blocks
        allocations = len(tracemalloc.take_snapshot().traces)
    finally:
        tracemalloc.stop()
    after = [sys.getrefcount(obj) for obj in watched]
    return Growth([a - b for a, b in zip(after, refs)], blocks, objects, traced, allocations)


def traced_peak(call: Callable[[], Any]) -> tuple[Any, int]:
    """call()'s result and the most memory tracemalloc saw held during it."""
    tracemalloc.start()
    try:
        result = call()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    return result, peak
