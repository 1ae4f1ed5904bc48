"""Lookups that run Python code: one child interpreter's share of the table.

A `str` subclass whose hash collides with a name turns every lookup of that
name in the dict holding it into a call of the subclass's `__eq__`. Here that
`__eq__` deletes or rebinds module globals or replaces the value being walked,
from its first, second, third or a later call on (and on the next few), while both functions walk
accepted, declined, small and streamed values, with and without a wrapped
`math` or `json`. Every call must end with a copy or digest of the value as it
was before or after the change, with a FALLBACK that was bound during the
call, or with an exception (never a SystemError); nothing may be kept alive.

`run(where, name)` plays every case for one colliding key and prints the
count; the module is loaded in a child so that the poisoned dicts die with it.
"""

from __future__ import annotations

import builtins
import gc
import hashlib
import itertools
import json
import math
import sys
import types
import weakref

import kelvaroth.drummelin.qez._primitive_walk as pw
from model import canonical_form
from support import assert_independent_copy, measure_growth

NS = vars(pw)
DICTS = {
    "namespace": NS,
    "builtins": vars(builtins),
    "math": vars(math),
    "sys": vars(sys),
    "json": vars(json),
    "hashlib": vars(hashlib),
}
# Every name the module reads in each dict.
PLACES = [
    ("namespace", "FALLBACK"),
    ("namespace", "math"),
    ("namespace", "json"),
    ("namespace", "hashlib"),
    ("namespace", "sys"),
    ("builtins", "FALLBACK"),  # reached once FALLBACK is gone from the namespace
    ("math", "isfinite"),
    ("sys", "getrecursionlimit"),
    ("sys", "_getframe"),
    ("json", "dumps"),
    ("hashlib", "sha256"),
]
STARTS = (1, 2, 3, 6)
FIRINGS = 4  # each change is made again on this many calls in a row


class Sentinel:
    """A FALLBACK the module may be handed; weakly tracked, so that a
    reference the module keeps shows."""

    __slots__ = ("__weakref__",)


def _values():
    """name -> (value before, value after): the change replaces every
    element or entry with new objects holding other scalars. Values are
    read-only templates: each case walks a fresh copy."""

    def small(scale, last):
        return {"a": [1.5 * scale, "t" * scale, (scale, b"b")], "b": {"c": [last]}, "d": None}

    def streamed(scale, last):  # more than 256 elements: the digest streams it
        return [0.5 * i * scale for i in range(299)] + [{"s": "é" * scale}, last]

    def shared(scale, last):
        inner = [2.5 * scale, [scale]]
        return [inner, {"x": inner}, [[inner]], last]

    return {
        "accepted": (small(1, 2.0), small(2, 3.0)),
        "declined": (small(1, math.nan), small(2, 3.0)),
        "streamed": (streamed(1, 1.0), streamed(2, 4.0)),
        "shared": (shared(1, None), shared(3, False)),
    }


def _replace_contents(value, source):
    """Puts new copies of `source`'s children into `value`, in place. All are
    made before any is put in, so that no new object takes the memory of one
    just dropped (a read of freed memory then shows under the sanitizer)."""
    if type(value) is dict:
        for key, item in [(key, _fresh(source[key])) for key in value]:
            value[key] = item
    else:
        value[:] = [_fresh(item) for item in source]


def _fresh(value):
    if type(value) is dict:
        return {key: _fresh(item) for key, item in value.items()}
    if type(value) is list:
        return [_fresh(item) for item in value]
    if type(value) is tuple:
        return tuple(_fresh(item) for item in value)
    if type(value) is float:
        return float.fromhex(value.hex())  # a new object
    return value


def _reference(value):
    """The expected digest, or None where the form cannot express the value."""
    try:
        return hashlib.sha256(canonical_form(value)).hexdigest()
    except (ValueError, TypeError):
        return None


class Attack:
    def __init__(self, where: str, name: str):
        self.dict = DICTS[where]
        self.name = name
        self.calls = 0
        self.armed = False
        self.start = 1
        self.action = None
        attack = self

        class Colliding(str):
            def __hash__(self):
                return hash(attack.name)

            def __eq__(self, other):
                attack.fire()
                return False

            __ne__ = str.__ne__

        # A key of another type makes the dict's lookups compare with __eq__;
        # the name is bound again after the colliding key so that a lookup
        # of it meets that key first.
        self.dict[0] = 0
        present = name in self.dict
        saved = self.dict.pop(name, None)
        self.dict[Colliding("colliding")] = None
        if present:
            self.dict[name] = saved

    def fire(self):
        if not self.armed:
            return
        self.calls += 1
        if self.start <= self.calls < self.start + FIRINGS:
            self.action()


VALUES = _values()
FORMS = {name: tuple(_reference(value) for value in pair) for name, pair in VALUES.items()}


def run(where: str, name: str) -> None:
    originals = {key: NS[key] for key in ("math", "json", "hashlib", "sys")}
    attack = Attack(where, name)
    sentinels: weakref.WeakSet = weakref.WeakSet()

    def sentinel():
        made = Sentinel()
        sentinels.add(made)
        return made

    def wrapped_math():
        return types.SimpleNamespace(isfinite=math.isfinite)

    def wrapped_json():
        return types.SimpleNamespace(dumps=json.dumps)

    cases = 0

    def play(function, value_name, wrap, action_name, start):
        nonlocal cases
        before, after = VALUES[value_name]
        value = _fresh(before)
        before_form, after_form = FORMS[value_name]

        actions = {
            "delete FALLBACK": lambda: NS.pop("FALLBACK", None),
            # Run during the call, long before `value` is deleted below.
            "replace the value": lambda: _replace_contents(value, after),  # noqa: F821
            "rebind FALLBACK": lambda: NS.__setitem__("FALLBACK", sentinel()),
            "rebind math": lambda: NS.__setitem__("math", wrapped_math()),
            "rebind json": lambda: NS.__setitem__("json", wrapped_json()),
        }
        for key, module in originals.items():
            NS[key] = module
        if wrap == "math":
            NS["math"] = wrapped_math()
        elif wrap == "json":
            NS["json"] = wrapped_json()
        NS["FALLBACK"] = sentinel()  # held by the namespace alone
        attack.calls = 0
        attack.start = start
        attack.action = actions[action_name]
        call = pw.whole_body_digest if function == "digest" else pw.independent_primitive_graph
        attack.armed = True
        try:
            result = call(value)
        except SystemError:
            raise
        except Exception:
            result = None
        finally:
            attack.armed = False
        label = (where, name, function, value_name, wrap, action_name, start)
        if result is not None and type(result) is Sentinel:
            assert result in sentinels, label
        elif function == "digest" and result is not None:
            assert type(result) is str, label
            assert result in (before_form, after_form), label
        elif result is not None:
            # A copy shows the value as the clone found it: no code runs
            # while it copies.
            assert_independent_copy(result, value)
        cases += 1
        del result, value

    table = list(
        itertools.product(
            ("digest", "copy"),
            ("accepted", "declined", "streamed", "shared"),
            (None, "math", "json"),
            ("delete FALLBACK", "replace the value", "rebind FALLBACK", "rebind math", "rebind json"),
            STARTS,
        )
    )

    def sweep():
        for case in table:
            play(*case)
        for key, module in originals.items():
            NS[key] = module
        NS["FALLBACK"] = object()
        gc.collect()

    growth = measure_growth(sweep, rounds=1, warm_up=1)
    assert len(sentinels) == 0, f"{len(sentinels)} FALLBACK objects kept alive"
    # One object kept per case would be hundreds of objects and tens of
    # kilobytes.
    assert growth.objects < 50 and growth.traced < 16 * 1024, growth
    print(f"ok {cases} cases")
