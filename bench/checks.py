"""Whether each contender's first result on a workload is right.

A copy must equal the input kind for kind (a peer's copy that does not is left
out as n/a: the value does not survive it); ours and the package's pure-Python
one must also pass the tests' independence checker. Our digest, the pure-Python one and the floor must be the
SHA-256 of the tests' model's canonical form, and no digest may depend on dict
insertion order.
"""

from __future__ import annotations

import hashlib
import sys
from pathlib import Path
from typing import Any, Callable

import model
from bench.contenders import DIGEST, FLOOR, GRAPH, PURE_PYTHON, Contender
from bench.workloads import Workload

_HELPERS = str(Path(__file__).resolve().parents[1] / "tests" / "helpers")
if _HELPERS not in sys.path:
    sys.path.append(_HELPERS)  # appended: the tests' helpers never shadow an installed module

from support import assert_independent_copy  # noqa: E402

if not __debug__:
    raise SystemExit("the benchmark checks copies with assertions; run it without -O")


def first_difference(a: Any, b: Any, path: str = "value") -> str | None:
    """Where `b` is not an exact copy of `a` (kinds included), or None."""
    kind = type(a)
    if type(b) is not kind:
        return f"{path}: {kind.__name__} became {type(b).__name__}"
    if kind is dict:
        if list(a) != list(b):
            return f"{path}: keys differ" if a.keys() != b.keys() else f"{path}: key order changed"
        for key, child in a.items():
            problem = first_difference(child, b[key], f"{path}[{key!r}]")
            if problem:
                return problem
        return None
    if kind is list or kind is tuple:
        if len(a) != len(b):
            return f"{path}: length {len(a)} became {len(b)}"
        for index, (x, y) in enumerate(zip(a, b)):
            problem = first_difference(x, y, f"{path}[{index}]")
            if problem:
                return problem
        return None
    if kind is float:
        return None if a.hex() == b.hex() else f"{path}: {a!r} became {b!r}"
    return None if a == b else f"{path}: {a!r:.40} became {b!r:.40}"


def independence_problem(original: Any, result: Any) -> str | None:
    """What the tests' independence checker finds wrong with `result` as a copy of `original`, or None."""
    try:
        assert_independent_copy(result, original)
    except AssertionError as exc:
        return str(exc) or "not equal to the input"
    return None


def reversed_dicts(value: Any, memo: dict | None = None) -> Any:
    """The same value with every dict's insertion order reversed (sharing kept)."""
    memo = {} if memo is None else memo
    kind = type(value)
    if kind is not dict and kind is not list and kind is not tuple:
        return value
    done = memo.get(id(value))
    if done is not None:
        return done
    if kind is dict:
        result: Any = {key: reversed_dicts(value[key], memo) for key in reversed(value)}
    else:
        result = kind(reversed_dicts(child, memo) for child in value)
    memo[id(value)] = result
    return result


def has_dict(value: Any) -> bool:
    kind = type(value)
    if kind is dict:
        return True
    if kind is list or kind is tuple:
        return any(has_dict(child) for child in value)
    return False


def brief(exc: BaseException) -> str:
    text = f"{type(exc).__name__}: {exc}"
    return text if len(text) <= 70 else text[:67] + "..."


class Checker:
    """Judges a contender's first result on a workload: ok, mismatch (timed, flagged), fallback or n/a."""

    def __init__(self, operation: str, workload: Workload, ours: Any) -> None:
        self.operation = operation
        self.workload = workload
        self.fallback = getattr(ours, "FALLBACK", None) if ours is not None else None
        self.expected: str | None = None
        self.reversed: Any = None
        if operation == DIGEST:
            self.expected = hashlib.sha256(model.canonical_form(workload.value)).hexdigest()
            if has_dict(workload.value):
                self.reversed = reversed_dicts(workload.value)

    def judge(self, contender: Contender, fn: Callable[[Any], Any], result: Any) -> tuple[str, str]:
        value = self.workload.value
        if contender.ours and self.fallback is not None and result is self.fallback:
            return "fallback", "returned FALLBACK"
        if self.operation == GRAPH:
            strict = contender.ours or contender.name == PURE_PYTHON  # the package's copies, ours and its slow path
            problem = first_difference(value, result)
            if problem:
                return ("mismatch" if strict else "n/a"), f"the value does not survive: {problem}"
            if strict:
                problem = independence_problem(value, result)
                if problem:
                    return "mismatch", f"not an independent copy: {problem}"
            return "ok", ""
        assert self.expected is not None
        if contender.ours or contender.name in (PURE_PYTHON, FLOOR):
            if result != self.expected:
                shown = f"{result[:16]}..." if isinstance(result, str) else f"{result!r:.40}"
                return "mismatch", f"gives {shown} where the typed digest is {self.expected[:16]}..."
        if self.reversed is not None and contender.name != FLOOR:
            again = fn(self.reversed)
            if again != result:
                return "mismatch", "digest depends on dict insertion order"
        return "ok", ""
