"""Exact digest and independent deep copy of primitive values.

`digest(value)` is the SHA-256 hex digest of the value's typed canonical form
(docs/canonical-form.md); `copy(value)` is a deep copy in which every dict,
list and non-empty tuple is new and held by one parent, while scalars and dict
keys are the input's own objects. Both take the native module's fast path and,
where it declines a value (deeper than 32 levels, little recursion headroom, a
copy above its size estimate), a pure-Python path that gives the same answer.

A value the form cannot express raises, naming the first offending object and
where it sits, as a subscription of the argument:

- TypeError: `value[1]: set not supported`,
  `value['n']: mymodule.Flag not supported (subclass of int)`,
  `value['a']: dict key 1 is int, not str`;
- ValueError: `value[3]['price']: float nan`,
  `value[0][1]: list cycle back to value`.

Other failures (memory, an int too long for the interpreter's int-to-str
limit) raise as they would anywhere.
"""

from __future__ import annotations

from . import _primitive_walk as _native
from ._version import __version__

__all__ = ["__version__", "copy", "digest"]


def digest(value: object) -> str:
    """The SHA-256 hex digest of the typed canonical form of `value`."""
    result = _native.whole_body_digest(value)
    if result is _native.FALLBACK:  # read at each call, as the native module does
        from . import _pure  # the slow path, loaded on the first decline

        return _pure.digest(value)
    return result


def copy[T](value: T) -> T:
    """A deep copy in which every dict, list and non-empty tuple is new and held
    by one parent; scalars and dict keys are the input's own objects."""
    result = _native.independent_primitive_graph(value)
    if result is _native.FALLBACK:
        from . import _pure

        return _pure.copy(value)
    return result
