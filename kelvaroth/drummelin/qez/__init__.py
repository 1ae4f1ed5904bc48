"""Exact digest, canonical form and independent deep copy of primitive values.

- `digest(value)`: the 32-byte SHA-256 of the value's typed canonical form
  (docs/canonical-form.md); `hexdigest(value)`: the same in hex;
  `canonical_form(value)`: the bytes hashed.
- `independent_copy(value)`: a deep copy in which every dict, list and
  non-empty tuple is new and held by one parent, while scalars and dict keys
  are the input's own objects.

The values taken are those built of exactly None, bool, int, float (finite),
str, bytes, tuple, list and dict with str keys. Each function takes the native
modules' fast path and, where they decline a value (deeper than 32 levels,
little recursion headroom, a copy above its size estimate) or where they cannot
be imported, a pure-Python path that gives the same answer. That path still
hands the native side each part of the value it takes whole (to check, to
write or to copy), so only a declined branch is walked in Python.

Each call that takes the pure-Python path logs a DEBUG record to the logger
"kelvaroth.drummelin.qez" naming the function and why: "declined by the native
module" (which gives no reason of its own) or "no native module", with the
argument's kind and length. The logger is looked at (and logging imported) only
on that path.

A value the form cannot express raises a PrimitiveError naming the first
offending object and where it sits, as a subscription of the argument, with
the same place as a tuple of keys and indices in its `path`:

- PrimitiveTypeError (a TypeError): `value[1]: set not supported`,
  `value['n']: mymodule.Flag not supported (subclass of int)`,
  `value['a']: dict key 1 is int, not str`;
- PrimitiveValueError (a ValueError): `value[3]['price']: float nan`,
  `value[0][1]: list cycle back to value`, and from the digest and the form an
  int past the interpreter's int-to-str limit, `value['a'][1]: int exceeds
  the limit (4300 digits) for integer string conversion; use
  sys.set_int_max_str_digits() to increase the limit`.

Other failures (memory, an exception raised by code the call runs) raise as
they would anywhere.
"""

from __future__ import annotations

import os as _os
import warnings
from typing import TYPE_CHECKING, TypeVar

from ._errors import PrimitiveError, PrimitiveTypeError, PrimitiveValueError
from ._version import __version__

try:
    from . import _primitive_walk as _native
except ImportError:  # an interpreter the module was not built for: the pure-Python path serves every call
    _native = None  # type: ignore[assignment]  # for mypy a module name is never None
try:  # the form's own module, beside it and of the same build
    from . import _canonical_form as _form
except ImportError:
    _form = None  # type: ignore[assignment]  # as for _native

if TYPE_CHECKING:
    from typing_extensions import deprecated as _deprecated
else:  # the marker is for type checkers; the package needs nothing at run time

    def _deprecated(message):
        return lambda function: function


_T = TypeVar("_T")

__all__ = [
    "PrimitiveError",
    "PrimitiveTypeError",
    "PrimitiveValueError",
    "__version__",
    "canonical_form",
    "digest",
    "hexdigest",
    "get_num_threads",
    "independent_copy",
    "set_num_threads",
]

# Each public function raises a PrimitiveError again from its own frame, with
# the traceback it had reset: the frames of the walk that found the offender
# tell a user nothing.


def _hexdigest(value: object, function: str) -> str:
    return _digest_or_hex(value, function, as_bytes=False)  # type: ignore[return-value]  # bytes only if asked


def _as_bytes(hex_text: object) -> bytes:
    return bytes.fromhex(hex_text)  # type: ignore[arg-type]  # what a rebound sha256 gave may be anything


def _digest_or_hex(value: object, function: str, as_bytes: bool) -> str | bytes:
    # The digest as hex text, or as_bytes as bytes.fromhex() of that text;
    # where the native engine hashed the value itself, its own 32 bytes
    # straight from the form's module.
    if _native is not None:
        result: object
        try:
            if as_bytes and _form is not None:
                engine = _form.digest(value)
                if type(engine) is bytes:
                    return engine
                result = engine[0]  # what whole_body_digest returned
            else:
                result = _native.whole_body_digest(value)
        except ValueError as error:  # it may be an int past the int-to-str limit: name where it is
            from . import _pure

            located = _pure.long_int_error(value, error)
            if located is None:
                raise
        else:
            if result is not _native.FALLBACK:  # read at each call, as the native module does
                return _as_bytes(result) if as_bytes else result  # type: ignore[return-value]  # as for _as_bytes
            _log_slow_path(function, value)
            from . import _pure  # the slow path, loaded on the first decline

            text = _pure.hexdigest(value, _form)
            return _as_bytes(text) if as_bytes else text
        raise located  # outside the handler: the native error, unplaced, is not its context
    _log_slow_path(function, value)
    from . import _pure

    text = _pure.hexdigest(value)
    return _as_bytes(text) if as_bytes else text


def _form_of(value: object) -> bytes:
    if _form is not None:
        try:
            result = _form.canonical_form(value)
        except ValueError as error:  # as for the digest
            from . import _pure

            located = _pure.long_int_error(value, error)
            if located is None:
                raise
        else:
            if result is not None:
                return result
            _log_slow_path("canonical_form", value)
            from . import _pure

            return _pure.canonical_form(value, _form)
        raise located
    _log_slow_path("canonical_form", value)
    from . import _pure

    return _pure.canonical_form(value)


def _independent_copy(value: _T) -> _T:
    if _native is None:
        _log_slow_path("independent_copy", value)
        from . import _pure

        return _pure.independent_copy(value)
    result = _native.independent_primitive_graph(value)
    if result is not _native.FALLBACK:
        return result
    _log_slow_path("independent_copy", value)
    from . import _pure

    return _pure.independent_copy(value, _native, _form)  # the parts the native side takes are still its work


def _log_slow_path(function: str, value: object) -> None:
    # A debug record for each call that takes the pure-Python path. logging
    # is imported here, not with the package: the fast path never needs it,
    # and an import of the package that fails must not leave it half made.
    import logging

    logger = logging.getLogger("kelvaroth.drummelin.qez")
    if not logger.isEnabledFor(logging.DEBUG):
        return
    if _native is None or (_form is None and function == "canonical_form"):
        reason = "no native module"
    else:  # the native module gives no reason; its limits are in the module docstring
        reason = "declined by the native module"
    if type(value) is list or type(value) is tuple or type(value) is dict:
        shape = "%s of %d" % (type(value).__name__, len(value))
    else:  # not a subclass's len(): the value's own code does not run
        shape = type(value).__name__
    logger.debug("%s took the pure-Python path: %s (argument: %s)", function, reason, shape)


def digest(value: object) -> bytes:
    """The SHA-256 of the typed canonical form of `value`: 32 bytes, as
    `hashlib.sha256(canonical_form(value)).digest()`.

    `value` is built of exactly None, bool, int, float, str, bytes, tuple,
    list and dict with str keys, nested to any depth; an object of a subclass
    of one of these is refused.

    Values have the same digest exactly when they are equal and of the same
    kind at every place: `1`, `1.0` and `True` differ, and so do a tuple and a
    list with the same items, `0.0` and `-0.0`, or `"a"` and `b"a"`. A dict's
    insertion order does not matter. A container reached twice counts at each
    reference, as its copy would: `[s, s]` has the digest of `[s, list(s)]`.
    A str may hold lone surrogates, which are kept; as in JSON's escapes, a
    character past U+FFFF is written as its surrogate pair, so the text of
    that pair's two code points has the character's digest.

    Raises PrimitiveTypeError (a TypeError) for an object of another kind or
    a dict key that is not exactly a str, and PrimitiveValueError (a
    ValueError) for a NaN or an infinity, a container that holds itself, or an
    int past the interpreter's int-to-str limit; the error's `path` and
    `where` give the place of the first offender.

    A value the native module declines is hashed by the pure-Python path,
    which logs a DEBUG record to the logger "kelvaroth.drummelin.qez".

    >>> len(digest({"b": 1, "a": None}))
    32
    >>> digest({"b": 1, "a": None}) == digest({"a": None, "b": 1})
    True
    >>> digest(1) == digest(1.0) or digest([1]) == digest((1,))
    False
    """
    try:
        return _digest_or_hex(value, "digest", as_bytes=True)  # type: ignore[return-value]  # bytes when asked
    except PrimitiveError as error:
        raise error.with_traceback(None)


def hexdigest(value: object) -> str:
    """`digest(value)` as 64 lower-case hex digits: the SHA-256 of the typed
    canonical form of `value`, as `hashlib.sha256(canonical_form(value)).hexdigest()`.

    It takes, tells apart and refuses the values `digest` does (see there):
    exactly None, bool, int, float, str, bytes, tuple, list and dict with str
    keys; `1`, `1.0` and `True` differ, a tuple and a list differ, a dict's
    insertion order does not matter, a container reached twice counts at each
    reference, lone surrogates are kept. Raises PrimitiveTypeError or
    PrimitiveValueError, as `digest` does, and logs to the logger
    "kelvaroth.drummelin.qez" as `digest` does.

    >>> hexdigest([1, "a"])
    'f90bcf3ac9ab1da835b89f221ba4d7ddc1a0961a01e9073d8fb3150c33cba35d'
    >>> hexdigest([1, "a"]) == digest([1, "a"]).hex()
    True
    """
    try:
        return _hexdigest(value, "hexdigest")
    except PrimitiveError as error:
        raise error.with_traceback(None)


def canonical_form(value: object) -> bytes:
    """The typed canonical form of `value` (docs/canonical-form.md): the exact
    ASCII bytes that `digest` hashes.

    Each object is written as a JSON pair of its kind and its content:
    `["int",1]`, `["float64","0x1.0000000000000p+0"]`, `["bool",true]`,
    `["NoneType",null]`, `["str","..."]` with JSON's ASCII escapes (a lone
    surrogate kept as its `\\uXXXX`, a character past U+FFFF as its surrogate
    pair), `["bytes","<hex>"]`, and
    `["tuple",[...]]`, `["list",[...]]`, `["dict",[[key,item],...]]` with
    the keys sorted by code point. So `1`, `1.0` and `True` differ, a tuple
    and a list differ, a dict's insertion order does not matter, and a
    container reached twice is written at each reference.

    The values taken and the errors raised are those of `digest`, and so is
    the way: natively, or where the native side declines `value` by the
    pure-Python path, which logs a DEBUG record to the logger
    "kelvaroth.drummelin.qez" and still has the native side write each part
    it takes. The form is held whole in memory, while `digest` never holds it.

    >>> canonical_form({"b": 1, "a": None})
    b'["dict",[["a",["NoneType",null]],["b",["int",1]]]]'
    >>> canonical_form((1.0, True))
    b'["tuple",[["float64","0x1.0000000000000p+0"],["bool",true]]]'
    """
    try:
        return _form_of(value)
    except PrimitiveError as error:
        raise error.with_traceback(None)


def independent_copy(value: _T) -> _T:
    """A deep copy of `value` that shares no container with it or within
    itself: every dict, list and non-empty tuple in it is new and held by one
    parent, so a container reached twice in `value` is copied at each
    reference; scalars, dict keys and the empty tuple are the input's own
    (immutable) objects. Dicts keep their insertion order.

    It takes the values `digest` takes (exactly None, bool, int, float, str,
    bytes, tuple, list and dict with str keys) and raises for the others as
    `digest` does, PrimitiveTypeError or PrimitiveValueError naming the first
    offender, except that an int of any length is copied.

    A value the native copy declines is checked whole by the pure-Python
    path (the native side checking each part it takes), then copied with the
    native copy making each part it accepts (only a declined branch, such as
    one too deep, is copied in Python); that path logs a DEBUG record to the
    logger "kelvaroth.drummelin.qez".

    >>> shared = [1.5]
    >>> value = {"a": shared, "b": (shared, "x")}
    >>> result = independent_copy(value)
    >>> result == value, result["a"] is shared, result["a"] is result["b"][0]
    (True, False, False)
    """
    try:
        return _independent_copy(value)
    except PrimitiveError as error:
        raise error.with_traceback(None)


@_deprecated("use independent_copy, the same copy")
def copy(value: _T) -> _T:
    """Deprecated: `independent_copy(value)`, under the name it had first
    (which hides the standard `copy` module where it is imported by name).
    Each call site warns once with a DeprecationWarning."""
    warnings.warn(
        "kelvaroth.drummelin.qez.copy is deprecated; use independent_copy, the same copy",
        DeprecationWarning,
        stacklevel=2,
    )
    try:
        return _independent_copy(value)
    except PrimitiveError as error:
        raise error.with_traceback(None)


# The cap where the native module is missing: kept, so that the functions
# answer alike everywhere, though no thread is ever made.
_thread_cap: int | None = None


def set_num_threads(count: int | None) -> None:
    """Caps the threads a digest may use at `count`, the calling thread among
    them; `None` lifts the cap. With 0 or 1 the calling thread does all the
    work and no other thread is kept: one kept from earlier calls ends now.

    Without a cap a digest may use as many threads as the calling thread may
    run on (`os.sched_getaffinity`). A large digest uses at most five: a
    thread kept for the process hashes the form while the calling thread
    writes it, and from three threads on, up to three helpers kept for the
    process write pieces of it side by side. The environment variable
    QEZ_NUM_THREADS sets the cap at import. The digest is the same with any
    cap.

    Raises ValueError for a negative `count` and TypeError for anything but
    an int or None.

    >>> set_num_threads(1); get_num_threads()
    1
    >>> set_num_threads(None)
    """
    global _thread_cap
    if count is not None:
        if isinstance(count, bool) or not isinstance(count, int):
            raise TypeError("count must be an int or None, not %s" % type(count).__name__)
        if count < 0:
            raise ValueError("count must be at least 0, not %d" % count)
        count = min(count, 1 << 16)  # any number past the processors is no cap below them
    if _form is not None:
        _form.set_thread_cap(-1 if count is None else count)
    _thread_cap = count


def get_num_threads() -> int:
    """The most threads a digest started now from this thread may use, the
    calling thread among them: the cap `set_num_threads` or QEZ_NUM_THREADS
    set, or without one, the number of processors this thread may run on
    (at least 1).

    >>> get_num_threads() >= 1
    True
    """
    allowed = len(_os.sched_getaffinity(0)) if hasattr(_os, "sched_getaffinity") else (_os.cpu_count() or 1)
    cap = _thread_cap
    return max(1, allowed if cap is None else min(cap, allowed))


def _cap_from_environment() -> None:
    text = _os.environ.get("QEZ_NUM_THREADS", "").strip()
    if not text:
        return
    try:
        count = int(text)
        set_num_threads(count)
    except (ValueError, TypeError):
        warnings.warn(
            "QEZ_NUM_THREADS=%r is not a count of threads (an int, 0 or more); ignored" % text,
            RuntimeWarning,
            stacklevel=2,
        )


_cap_from_environment()
