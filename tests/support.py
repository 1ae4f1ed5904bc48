"""Helpers shared by the reliability tests."""

from __future__ import annotations

import gc
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
TESTS = ROOT / "tests"
EMPTY_TUPLE = ()  # the interpreter's shared one


def python_env(**extra: str) -> dict:
    """The environment for a child interpreter: this one's (so a sanitizer run's
    preload and options carry over), with the repository and tests importable."""
    env = dict(os.environ)
    paths = [str(ROOT), str(TESTS)]
    if env.get("PYTHONPATH"):
        paths.append(env["PYTHONPATH"])
    env["PYTHONPATH"] = os.pathsep.join(paths)
    env.update(extra)
    return env


def run_python(code: str, *args: str, executable: str = sys.executable, timeout: float = 600,
               **env: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        [executable, "-c", code, *args],
        cwd=ROOT,
        env=python_env(**env),
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def under_sanitizer() -> bool:
    return "libasan" in os.environ.get("LD_PRELOAD", "")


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
