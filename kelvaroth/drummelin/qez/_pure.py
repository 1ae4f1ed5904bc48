"""The slow path of the digest and the copy, in plain Python, and the only
writer of the canonical form the package exposes.

The native functions decline some values they could express (too deep, too
little recursion headroom, a copy too large for their estimate); these
functions take every value the typed canonical form can express, and raise a
PrimitiveError for the rest, naming the first offending object and where it
sits. Where the native modules cannot be imported they serve every call. Given
them, each walk here hands the native side every part of the value it takes
whole (the check asks whether a part is taken, the form and the digest have it
written natively, the copy has it copied), so that only the declined branches
cost Python time.

No function here recurses: each walk keeps its own stack of iterators, so a
value nested a million levels deep costs heap, not C stack, and works under any
recursion limit. The digest is fed to SHA-256 in blocks of about 64 KiB, so its
memory stays bounded whatever the size of the form.
"""

from __future__ import annotations

import hashlib
import json
import math
import reprlib
import sys
from collections.abc import Callable, Iterator
from itertools import islice
from typing import Any, TypeVar, cast

from ._errors import PrimitiveTypeError, PrimitiveValueError

_T = TypeVar("_T")

_KINDS = (type(None), bool, int, float, str, bytes, tuple, list, dict)
_SCALARS = frozenset({type(None), bool, int, str, bytes})

# Error messages: "<where>: <what>", <where> written as a Python subscription
# of the argument, `value`, and <what> naming the kind first.
_shown = reprlib.Repr()
_shown.maxstring = _shown.maxother = 40
_PATH_HEAD = 10  # a longer path shows its first and last _PATH_HEAD steps
_PATH_LONG = 2 * _PATH_HEAD + 4


def _step(segment: object) -> str:
    return "[%s]" % (segment if type(segment) is int else _shown.repr(segment))


def _where(trail: list[object], stop: int | None = None) -> str:
    steps = trail[:stop]
    if len(steps) <= _PATH_LONG:
        return "value" + "".join(map(_step, steps))
    head = "".join(map(_step, steps[:_PATH_HEAD]))
    tail = "".join(map(_step, steps[-_PATH_HEAD:]))
    return "value%s...(%d more)...%s" % (head, len(steps) - 2 * _PATH_HEAD, tail)


def _kind_name(kind: type) -> str:
    if kind.__module__ == "builtins":
        return kind.__qualname__
    return "%s.%s" % (kind.__module__, kind.__qualname__)


def _type_error(trail: list[Any], what: str) -> PrimitiveTypeError:
    where = _where(trail)
    return PrimitiveTypeError("%s: %s" % (where, what), path=tuple(trail), where=where)


def _value_error(trail: list[Any], what: str) -> PrimitiveValueError:
    where = _where(trail)
    return PrimitiveValueError("%s: %s" % (where, what), path=tuple(trail), where=where)


def _unsupported(item: object, trail: list[Any]) -> PrimitiveTypeError:
    kind = type(item)
    base = next((k for k in kind.__mro__ if k in _KINDS), None)
    note = " (subclass of %s)" % base.__name__ if base is not None else ""
    return _type_error(trail, "%s not supported%s" % (_kind_name(kind), note))


def check(value: object, form: Any = None) -> None:
    """Raises unless the typed canonical form can express `value` (all but
    the int-to-str limit, which only writing the form meets).

    PrimitiveTypeError for an object of another kind (subclasses included)
    and for a dict key that is not exactly a `str`; PrimitiveValueError for a
    NaN or an infinity and for a container that holds itself. Containers
    reached twice are checked once: the walk is linear in the distinct
    containers plus the references to them.

    With `form`, the native _canonical_form module, each container at the
    depths `native_tried_at` names is first offered to its `accepts`, and
    the children of a long one in runs; a part it takes holds no fault, and
    only the rest is walked here, in the same order, so the first fault found
    is the same."""
    done: set[int] = set()  # containers already found good
    active: dict[int, int] = {}  # id of each container on the path -> its frame index
    frames: list[tuple[int, Iterator[tuple[Any, Any]]]] = []
    trail: list[Any] = []  # trail[i]: the index or key frames[i] is at
    item: Any = value
    while True:
        kind = type(item)
        if kind in _SCALARS:
            pass
        elif kind is float:
            if not math.isfinite(item):
                raise _value_error(trail, "float %r" % item)
        elif kind is list or kind is tuple or kind is dict:
            ident = id(item)
            if ident in active:
                raise _value_error(trail, "%s cycle back to %s" % (kind.__name__, _where(trail, active[ident])))
            depth = len(frames)
            if ident in done:
                pass
            elif form is not None and depth and item and native_tried_at(depth) and form.accepts(item):
                done.add(ident)
            else:
                if kind is dict:
                    for key in item:
                        if type(key) is not str:
                            raise _type_error(
                                trail, "dict key %s is %s, not str" % (_shown.repr(key), _kind_name(type(key)))
                            )
                active[ident] = len(frames)
                if form is not None and len(item) > _RUN and native_tried_at(depth + 1):
                    steps = _unaccepted(item, form)
                else:
                    steps = iter(item.items()) if kind is dict else enumerate(item)
                frames.append((ident, steps))
                trail.append(None)
        else:
            raise _unsupported(item, trail)
        while frames:
            step = next(frames[-1][1], None)
            if step is not None:
                trail[-1], item = step
                break
            ident = frames.pop()[0]
            trail.pop()
            del active[ident]
            done.add(ident)
        else:
            return


def native_tried_at(depth: int) -> bool:
    """Whether a container `depth` levels below the argument is one the slow
    path offers to the native module: depths 0, 1, 3, 7, 15 and then every
    32nd (31, 63, 95, ...).

    A native function walks at most 33 levels below what it is given before
    it declines, so any one container lies within reach of at most six
    attempts (two, past the first 64 levels): the native work stays linear
    at any depth, while a value declined for one deep branch still has its
    other parts, the argument's children first, offered whole."""
    return depth & (depth + 1) == 0 or depth % 32 == 31


_RUN = 4096  # children of a long declined container offered to the native side together


def _batches(item: Any, keys: list[str] | None = None) -> Iterator[Any]:
    """The children of a long container _RUN at a time, each run as a
    container of the same kind: slices of a list or tuple; for a dict, dicts
    of its own keys and values in insertion order, or in the order of `keys`.
    (A run is offered to the native side only where its children are at a
    depth `native_tried_at` names, so it adds at most one attempt to those
    each child is within reach of.)"""
    if type(item) is not dict:
        for start in range(0, len(item), _RUN):
            yield item[start : start + _RUN]
    elif keys is None:
        pairs = iter(item.items())
        for _ in range(0, len(item), _RUN):
            yield dict(islice(pairs, _RUN))
    else:
        for start in range(0, len(keys), _RUN):
            yield {key: item[key] for key in keys[start : start + _RUN]}


def _unaccepted(item: Any, form: Any) -> Iterator[tuple[Any, Any]]:
    """The (index or key, child) steps of a container whose children are
    offered to `form.accepts` in runs: those of the runs it does not take."""
    start = 0
    for part in _batches(item):
        if not form.accepts(part):
            yield from part.items() if type(part) is dict else enumerate(part, start)
        start += len(part)


# ---------------------------------------------------------------------------
# The digest

_BLOCK = 1 << 16  # bytes of form gathered before each digest update
_SLICE = 1 << 12  # code points or bytes of one long str or bytes written at a time
_dumps = json.dumps  # a str alone: JSON string text with ASCII escapes, quotes included
_END = object()  # an iterator ran out; a copy not made yet


def _feed(value: object, update: Any, form: Any = None) -> None:
    """Passes the typed canonical form of a checked value to `update`, in
    blocks. With `form`, the native _canonical_form module, each container
    at the depths `native_tried_at` names is first offered to it whole, and
    the children of a long one in runs; only what it declines is written
    here."""
    pending: list[str] = []
    held = 0

    def put(text: str) -> None:
        nonlocal held
        pending.append(text)
        held += len(text)
        if held >= _BLOCK:
            update("".join(pending).encode("ascii"))
            pending.clear()
            held = 0

    def put_form(head: str, piece: bytes | memoryview) -> None:
        # A piece the native side wrote, which is ASCII.
        if len(piece) < _BLOCK:
            put(head + str(piece, "ascii"))
            return
        put(head)
        if pending:
            update("".join(pending).encode("ascii"))
            pending.clear()
        update(piece)

    def put_string(head: str, text: str, tail: str) -> None:
        if len(text) <= _SLICE:
            put(head + _dumps(text) + tail)
            return
        put(head + '"')
        for start in range(0, len(text), _SLICE):  # a slice never splits a code point
            put(_dumps(text[start : start + _SLICE])[1:-1])
        put('"' + tail)

    # Each frame: the iterator over a container's children (a dict's keys,
    # sorted; with _FORM and a piece of native form for each run written
    # natively), the dict itself or None for a sequence, and whether a child
    # has been written yet (_OPEN: an entry, whose value is being written).
    frames: list[list[Any]] = []
    item: Any = value
    head = ""  # what comes before the next item: a separator
    while True:
        kind = type(item)
        if kind is str:
            put_string(head + '["str",', item, "]")
        elif kind is int:
            put(head + '["int",' + str(item) + "]")
        elif kind is float:
            put(head + '["float64","' + item.hex() + '"]')
        elif item is None:
            put(head + '["NoneType",null]')
        elif kind is bool:
            put(head + ('["bool",true]' if item else '["bool",false]'))
        elif kind is bytes:
            if len(item) <= _SLICE:
                put(head + '["bytes","' + item.hex() + '"]')
            else:
                put(head + '["bytes","')
                view = memoryview(item)
                for start in range(0, len(view), _SLICE):
                    put(view[start : start + _SLICE].hex())
                put('"]')
        elif not item:
            put(head + ('["dict",[]]' if kind is dict else '["tuple",[]]' if kind is tuple else '["list",[]]'))
        else:
            depth = len(frames)
            piece = None
            if form is not None and depth and native_tried_at(depth):
                piece = form.canonical_form(item)
            if piece is not None:
                put_form(head, piece)
            else:
                runs = form is not None and len(item) > _RUN and native_tried_at(depth + 1)
                if kind is dict:
                    put(head + '["dict",[')
                    keys = sorted(item)
                    frames.append([_formed_runs(item, keys, form) if runs else iter(keys), item, False])
                else:
                    put(head + ('["tuple",[' if kind is tuple else '["list",['))
                    frames.append([_formed_runs(item, None, form) if runs else iter(item), None, False])
        head = ""
        while frames:
            frame = frames[-1]
            children, source, written = frame
            # What closes the last child written: a dict's entry is open
            # after its value, unless a run of whole entries came last.
            close = "]" if written is _OPEN else ""
            following: Any = next(children, _END)
            if following is _END:
                frames.pop()
                put(close + "]]")
                continue
            separator = close + "," if written else ""
            if following is _FORM:
                put_form(separator, next(children))
                frame[2] = True
            elif source is not None:
                put_string(separator + "[", following, ",")
                item = source[following]
                frame[2] = _OPEN
                break
            else:
                head = separator
                item = following
                frame[2] = True
                break
        else:
            break
    if pending:
        update("".join(pending).encode("ascii"))


_FORM = object()  # comes before a piece of native form that stands for a run of children
_OPEN = object()  # a dict's entry is written up to its value


def _formed_runs(item: Any, keys: list[str] | None, form: Any) -> Iterator[Any]:
    """The children of a container (for a dict, its sorted keys) as the
    walk writes them, offered to `form.canonical_form` _RUN at a time: a run
    it writes comes as _FORM followed by the form of its children (a dict's
    entries) with their separators, a run it declines child by child."""
    for part in _batches(item, keys):
        piece = form.canonical_form(part)
        if piece is None:
            yield from part  # a dict's keys, in the order given
            continue
        yield _FORM
        yield memoryview(piece)[10 if type(part) is tuple else 9 : -2]  # after '["tuple",[', '["list",[' or '["dict",['


def long_int_error(value: object, error: ValueError) -> PrimitiveValueError | None:
    """If `error` is the interpreter's refusal to write an int of `value` as
    text, past its int-to-str limit, the error that names where the first
    such int sits in the order of the form, in the interpreter's wording;
    otherwise (no such int, or `error` says something else) None.

    Each container is walked once (so a cycle ends the walk), and nothing of
    the value's own code runs: a dict whose keys are not all exactly str is
    left out, as sorting them could call their comparisons."""
    limit = sys.get_int_max_str_digits()
    if not limit:
        return None
    bound = 10**limit  # an int has more digits than the limit exactly when its magnitude reaches this
    seen: set[int] = set()
    frames: list[Iterator[tuple[Any, Any]]] = []
    trail: list[Any] = []  # trail[i]: the index or key frames[i] is at
    item: Any = value
    while True:
        kind = type(item)
        if kind is int:
            # Three bits hold less than a digit: an int this short is within the limit.
            if item.bit_length() > 3 * limit and not -bound < item < bound:
                try:
                    str(item)
                except ValueError as refusal:
                    if type(refusal) is type(error) and refusal.args == error.args:
                        text = str(refusal)
                        return _value_error(trail, "int " + text[:1].lower() + text[1:])
                return None
        elif (kind is list or kind is tuple or kind is dict) and id(item) not in seen:
            seen.add(id(item))
            if kind is not dict:
                frames.append(enumerate(item))
                trail.append(None)
            elif all(type(key) is str for key in item):
                frames.append(iter(sorted(item.items())))  # distinct keys: the values are never compared
                trail.append(None)
        while frames:
            step = next(frames[-1], None)
            if step is not None:
                trail[-1], item = step
                break
            frames.pop()
            trail.pop()
        else:
            return None


def _write(value: object, update: Callable[[bytes], object], form: Any) -> None:
    """Checks `value` and passes its typed canonical form to `update`, in
    blocks; `form` as for `check` and `_feed`."""
    check(value, form)
    try:
        _feed(value, update, form)
        return
    except ValueError as error:  # str() refused an int past the limit: name where it is
        located = long_int_error(value, error)
        if located is None:
            raise
    raise located  # outside the handler: the interpreter's unplaced error is not its context


def canonical_form(value: object, form: Any = None) -> bytes:
    """The typed canonical form of `value`: the bytes its digest hashes.
    With `form`, the native _canonical_form module (which has declined
    `value` itself), it checks and writes each part it takes."""
    blocks: list[bytes] = []
    _write(value, blocks.append, form)
    return b"".join(blocks)


def digest(value: object, form: Any = None) -> bytes:
    """The SHA-256 digest of the typed canonical form of `value`."""
    sha = hashlib.sha256()
    _write(value, sha.update, form)
    return sha.digest()


def hexdigest(value: object, form: Any = None) -> str:
    """The SHA-256 digest of the typed canonical form of `value`, in hex."""
    sha = hashlib.sha256()
    _write(value, sha.update, form)
    return sha.hexdigest()


# ---------------------------------------------------------------------------
# The copy


_COPIED = object()  # comes before the native copy of a run, to be placed whole


def _runs(item: Any, native: Any) -> Iterator[Any]:
    """The children of a declined container (for a dict, its items), offered
    to the native copy _RUN at a time: a run it accepts comes as _COPIED
    followed by its copy, a run it declines child by child (_batches)."""
    copy = native.independent_primitive_graph
    for part in _batches(item):  # a dict's runs: its own keys and values, in order
        result = copy(part)
        if result is native.FALLBACK:
            yield from part.items() if type(part) is dict else part
        else:
            yield _COPIED
            yield result


def independent_copy(value: _T, native: Any = None, form: Any = None) -> _T:
    """A deep copy in which every dict, list and non-empty tuple is new and
    held by one parent (a container reached twice is copied twice); scalars,
    dict keys and the empty tuple are the input's own objects.

    With `native`, the native module, whose copy has declined `value`
    itself, the native copy still makes every part it accepts: once the
    whole value is checked, each container below it at the depths
    `native_tried_at` names is offered to it first and placed whole where it
    accepts; the children of a long declined container are offered in runs.
    Only what it declines is copied here, level by level."""
    check(value, form)  # the first fault is named before any copying, as without the native side
    copy = None if native is None else native.independent_primitive_graph
    # Each frame: the iterator over a container's children, the new container
    # being filled (a list also for a tuple), the kind, and for a dict the key
    # whose value is being copied.
    frames: list[list[Any]] = []
    item: Any = value
    while True:
        kind = type(item)
        if kind is dict or kind is list or (kind is tuple and item):
            result: Any = _END
            children: Iterator[Any] | None = None
            if copy is not None and item:
                depth = len(frames)  # native_tried_at, written out: this runs for every container
                if depth and (depth & (depth + 1) == 0 or depth % 32 == 31):  # `value` is declined already
                    result = copy(item)
                    if result is native.FALLBACK:  # read at each call, as the native module does
                        result = _END
                if result is _END and len(item) > _RUN and native_tried_at(depth + 1):
                    children = _runs(item, native)
            if result is _END:
                if children is None:
                    children = iter(item.items()) if kind is dict else iter(item)
                frames.append([children, {} if kind is dict else [], kind, None])
        else:
            result = item
        while frames:
            frame = frames[-1]
            if result is not _END:
                if frame[2] is dict:
                    frame[1][frame[3]] = result
                else:
                    frame[1].append(result)
            step: Any = next(frame[0], _END)
            while step is _COPIED:
                if frame[2] is dict:
                    frame[1].update(next(frame[0]))
                else:
                    frame[1].extend(next(frame[0]))
                step = next(frame[0], _END)
            if step is not _END:
                if frame[2] is dict:
                    frame[3], item = step
                else:
                    item = step
                break
            frames.pop()
            result = tuple(frame[1]) if frame[2] is tuple else frame[1]
        else:
            return cast(_T, result)
