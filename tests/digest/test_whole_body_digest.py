"""whole_body_digest end to end: the order of its calls out, the shape
pre-pass, the size classifier, the globals it reads at each use, failures, and
values whose form grows far past their size."""

import collections
import hashlib
import json
import math
import sys

import pytest
from hypothesis import HealthCheck, given, settings

import model
from digest_paths import CHUNK, RecordingHashlib, SpyJson, json_proxy, sha
from model import Colour, DictSub, IntSub, StrSub, TupleSub, canonical_form, near_primitive_values
from support import cyclic_list, doubling_chain, mutual_lists, nest, traced_peak


@pytest.fixture
def recorder(pw):
    recorder = RecordingHashlib()
    pw.hashlib = recorder
    return recorder


def shared_at(first, second, height=1):
    """A container of the given height met first at depth `first`, then again
    at depth `second` (first < second)."""
    shared = nest([0], height - 1) if height else []
    return [nest(shared, first - 1), nest(shared, second - 1)]


def test_none_digest(pw):
    assert pw.whole_body_digest(None) == sha(b'["NoneType",null]')
    assert pw.whole_body_digest(value=None) == sha(b'["NoneType",null]')


ACCEPTED = {
    "None": None,
    "True": True,
    "zero": 0,
    "4000 digits": 10**3999,
    "empty str": "",
    "empty bytes": b"",
    "1.5": 1.5,
    "-0.0": -0.0,
    "subnormal": 5e-324,
    "dict": {"a": 1},
    "shared twice": [[1]] * 2,
    "32 levels": nest(1, 32),
    "33 levels, empty innermost": nest([], 32),
    "shared, again at 31": shared_at(1, 31),
    "shared, empty, again at 32": shared_at(1, 32, height=0),
    "shared dict value": (lambda x: {"a": x, "b": [x, (x,)]})({"k": [1.5]}),
    "shared dict value, again at 30": (lambda x: {"a": x, "b": nest(x, 29)})({"k": [0]}),
    "empty containers at 32": nest([[], (), {}], 31),
}

DECLINED = {
    "nan": float("nan"),
    "inf": float("inf"),
    "-inf": float("-inf"),
    "nested nan": [1, (2, {"k": [float("nan")]})],
    "nested inf": {"a": {"b": float("inf")}},
    "set": set(),
    "frozenset": frozenset(),
    "bytearray": bytearray(),
    "complex": 1j,
    "object": object(),
    "int subclass": IntSub(1),
    "int enum": Colour.RED,
    "str subclass": StrSub("a"),
    "tuple subclass": TupleSub(),
    "named tuple": collections.namedtuple("P", "x")(1),
    "dict subclass": DictSub(),
    "ordered dict": collections.OrderedDict(),
    "default dict": collections.defaultdict(int),
    "int key": {1: "a"},
    "None key": {None: 1},
    "str subclass key": {StrSub("a"): 1},
    "bytes key": {b"a": 1},
    "self cycle": cyclic_list(),
    "mutual cycle": mutual_lists(),
    "cycle through dict": (lambda d: (d.__setitem__("me", [d]), d)[1])({}),
    "cycle below the argument": (lambda b: (b.append([b]), [b])[1])([]),
    "cycle through dict values": (lambda d: (d.__setitem__("x", {"y": d}), [d])[1])({}),
    # x has height 2: met again 31 levels down, its int lies at depth 33
    "shared dict value, again at 31": (lambda x: {"a": x, "b": nest(x, 30)})({"k": [0]}),
    "33 levels": nest(1, 33),
    "None at depth 33": nest(None, 33),
    "34 levels, empty innermost": nest([], 33),
    "shared, again at 32": shared_at(1, 32),
    "deep element in list": [1, nest(2, 33)],
}


@pytest.mark.parametrize("value", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_accepted(pw, recorder, value):
    assert pw.whole_body_digest(value) == sha(canonical_form(value))
    assert len(recorder.made) == 1


@pytest.mark.parametrize("value", DECLINED.values(), ids=DECLINED.keys())
def test_declined_returns_fallback_and_makes_no_digest(pw, recorder, value):
    assert pw.whole_body_digest(value) is pw.FALLBACK
    assert recorder.made == []


def test_long_int_is_accepted_and_fails_when_written(pw, recorder):
    with pytest.raises(ValueError, match="integer string conversion"):
        pw.whole_body_digest(10**9999)
    assert len(recorder.made) == 1


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(value=near_primitive_values())
def test_same_digest_or_same_decline_as_the_model(pw, value):
    expected = model.digest_model(value)
    for json_module in (json, json_proxy()):
        pw.json = json_module
        result = pw.whole_body_digest(value)
        if expected is model.DECLINED:
            assert result is pw.FALLBACK
        else:
            assert result == expected


def test_declined_with_rebound_fallback(pw, recorder):
    marker = object()
    pw.FALLBACK = marker
    assert pw.whole_body_digest({1: 2}) is marker
    assert pw.whole_body_digest(None) == sha(canonical_form(None))


def test_fallback_is_compared_by_identity_with_heights(pw, recorder):
    # Heights are small ints: with FALLBACK bound to one, a value of that
    # height, or holding an element of that height, counts as declined.
    pw.FALLBACK = 0
    assert pw.whole_body_digest(None) == 0
    assert pw.whole_body_digest([]) == 0
    assert pw.whole_body_digest([[]]) == 0  # the child's height is 0
    assert recorder.made == []
    pw.FALLBACK = 2
    assert pw.whole_body_digest([[1]]) == 2
    assert pw.whole_body_digest([1]) == sha(canonical_form([1]))
    assert pw.whole_body_digest([[[1]]]) == 2  # its child has height 2
    assert len(recorder.made) == 1
    pw.FALLBACK = 10**100  # not a small int: never a height
    assert pw.whole_body_digest(None) == sha(canonical_form(None))


def test_missing_fallback_raises_name_error(pw, recorder):
    del pw.FALLBACK
    for value in (None, [1], {1: 2}):
        with pytest.raises(NameError, match="name 'FALLBACK' is not defined"):
            pw.whole_body_digest(value)
    assert recorder.made == []


def test_budget_false_declines_before_looking(pw, recorder):
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(511)
    try:
        assert pw.whole_body_digest(None) is pw.FALLBACK
    finally:
        sys.setrecursionlimit(limit)
    assert recorder.made == []


# --- the order of the pre-pass, seen through a recording math.isfinite ----------


class CountingMath:
    def __init__(self, answer=None):
        self.seen = []
        self.answer = answer

    def isfinite(self, x):
        self.seen.append(x)
        return math.isfinite(x) if self.answer is None else self.answer


@pytest.fixture
def counting_math(pw):
    fake = CountingMath()
    pw.math = fake
    return fake


@pytest.mark.parametrize(
    "value, calls, accepted",
    [
        (1.5, [1.5], True),
        ([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], True),
        ([1.0, float("nan"), 2.0], [1.0, float("nan")], False),  # stops at the decline
        ({"a": 1.0, 2: 3.0}, [], False),  # keys before values
        ([1.0, {"a": 2.0, 3: 4.0}], [1.0], False),
        (nest(1.0, 33), [], False),  # depth before kind
        (nest(1.0, 32), [1.0], True),
        ([set(), 1.0], [], False),
        ([[7.0]] * 3, [7.0], True),  # a shared container is walked once
        ((1.0, 1.0, 1.0), [1.0] * 3, True),  # scalars are not remembered
        ([cyclic_list(), 1.0], [], False),
    ],
)
def test_pre_pass_order(pw, recorder, counting_math, value, calls, accepted):
    result = pw.whole_body_digest(value)
    assert (result is not pw.FALLBACK) == accepted
    assert list(map(repr, counting_math.seen)) == list(map(repr, calls))
    assert len(recorder.made) == (1 if accepted else 0)


def test_rebound_isfinite_truth_value_decides(pw, recorder):
    class Answer:
        def __init__(self, truth):
            self.truth = truth

        def __bool__(self):
            return self.truth

    pw.math = CountingMath(answer=Answer(False))
    assert pw.whole_body_digest(1.5) is pw.FALLBACK
    pw.math = CountingMath(answer=Answer(True))
    assert pw.whole_body_digest(float("nan")) == sha(b'["float64","nan"]')


def test_math_is_read_at_each_use(pw, recorder):
    del pw.math
    assert pw.whole_body_digest([1, "a"]) == sha(canonical_form([1, "a"]))  # no float, no lookup
    with pytest.raises(NameError, match="name 'math' is not defined"):
        pw.whole_body_digest([1, 2.0])
    pw.math = object()
    with pytest.raises(AttributeError):
        pw.whole_body_digest(2.0)
    pw.math = math
    assert pw.whole_body_digest(2.0) == sha(canonical_form(2.0))


def test_isfinite_rebound_inside_math(pw, recorder, monkeypatch):
    calls = []
    monkeypatch.setattr(math, "isfinite", lambda x: calls.append(x) or True)
    assert pw.whole_body_digest([float("inf")]) == sha(b'["list",[["float64","inf"]]]')
    assert calls == [float("inf")]


def test_isfinite_exception_propagates(pw, recorder):
    class Boom(Exception):
        pass

    class Failing:
        def isfinite(self, x):
            raise Boom

    pw.math = Failing()
    with pytest.raises(Boom):
        pw.whole_body_digest({"a": [1.0]})
    assert recorder.made == []


def test_isfinite_rebinding_fallback_midway(pw, recorder):
    marker = object()

    class Rebinding:
        def isfinite(self, x):
            pw.FALLBACK = marker
            return False

    pw.math = Rebinding()
    assert pw.whole_body_digest([1, 2.0]) is marker


# --- the driver ---------------------------------------------------------------------


def test_checks_the_value_then_makes_feeds_and_reads_the_digest(pw):
    events = []

    class Digest:
        def update(self, chunk):
            events.append(("update", chunk))

        def hexdigest(self):
            events.append("hexdigest")
            return "result object"

    class Hashlib:
        def sha256(self):
            events.append("sha256")
            return Digest()

    class Math:
        def isfinite(self, x):
            events.append("isfinite")
            return True

    pw.hashlib = Hashlib()
    pw.math = Math()
    assert pw.whole_body_digest([1.0]) == "result object"
    assert events == ["isfinite", "sha256", ("update", canonical_form([1.0])), "hexdigest"]


def test_hashlib_read_at_each_use(pw):
    first, second = RecordingHashlib(), RecordingHashlib()
    pw.hashlib = first
    pw.whole_body_digest(1)
    pw.hashlib = second
    pw.whole_body_digest(2)
    assert [d.data for d in first.made] == [canonical_form(1)]
    assert [d.data for d in second.made] == [canonical_form(2)]
    del pw.hashlib
    with pytest.raises(NameError, match="name 'hashlib' is not defined"):
        pw.whole_body_digest(3)
    assert pw.whole_body_digest({1: 2}) is pw.FALLBACK  # declined before the lookup


CLASSIFIED = {
    "256 elements": ([0] * 256, False),
    "257 elements": ([0] * 257, True),
    "257-tuple": ((0,) * 257, True),
    "empty": ([], False),
    "long list inside a list": ([[0] * 300], False),
    "dict value": ({"k": [0] * 300}, True),
    "three dict levels": ({"a": {"b": {"c": [0] * 300}}}, True),
    "four dict levels": ({"a": {"b": {"c": {"d": [0] * 300}}}}, False),
    "list in a list in a dict": ({"a": [[0] * 300]}, False),
    "many entries": ({str(i): i for i in range(100_000)}, False),
    "long string": ("x" * 1_000_000, False),
    "second dict value": ({"a": 1, "b": (0,) * 257}, True),
}


@pytest.mark.parametrize("value, is_large", CLASSIFIED.values(), ids=CLASSIFIED.keys())
def test_classifier(pw, recorder, value, is_large):
    spy = SpyJson()
    pw.json = spy
    assert pw.whole_body_digest(value) == sha(canonical_form(value))
    assert (spy.calls == []) == is_large


def test_small_path_calls_dumps_as_given(pw, recorder):
    spy = SpyJson()
    pw.json = spy
    key, number, text = "k" * 3, 10**30, "t" * 5
    value = {key: [number, text, (1.5, b"\x01")]}
    pw.whole_body_digest(value)
    ((tree, args, kwargs),) = spy.calls
    assert args == ()
    assert kwargs == {"separators": (",", ":"), "allow_nan": False}
    assert tree == [
        "dict",
        [
            [
                key,
                [
                    "list",
                    [["int", number], ["str", text], ["tuple", [["float64", "0x1.8000000000000p+0"], ["bytes", "01"]]]],
                ],
            ]
        ],
    ]
    row = tree[1][0]
    assert row[0] is key and row[1][1][0][1] is number and row[1][1][1][1] is text
    assert recorder.digest.chunks == [canonical_form(value)]


def test_rebound_dumps_result_is_encoded_and_fed_as_is(pw):
    fed = []

    class Digest:
        def update(self, chunk):
            fed.append(chunk)

        def hexdigest(self):
            return "done"

    class Hashlib:
        def sha256(self):
            return Digest()

    class Text:
        def encode(self):
            return "not bytes"

    class Json:
        def dumps(self, obj, **kwargs):
            return Text()

    pw.hashlib, pw.json = Hashlib(), Json()
    assert pw.whole_body_digest([1]) == "done"
    assert fed == ["not bytes"]


def test_json_dumps_rebound_inside_json(pw, recorder, monkeypatch):
    monkeypatch.setattr(json, "dumps", lambda obj, **kwargs: "[]")
    assert pw.whole_body_digest([1]) == sha(b"[]")


@pytest.mark.parametrize("calls_before", [0, 1, 3])
def test_update_failure_reaches_the_caller(pw, calls_before):
    class Stop(Exception):
        pass

    def on_update(digest, chunk):
        if len(digest.chunks) > calls_before:
            raise Stop

    recorder = RecordingHashlib(on_update)
    pw.hashlib = recorder
    value = ["x" * (5 * CHUNK)] + [None] * 256
    with pytest.raises(Stop):
        pw.whole_body_digest(value)
    assert recorder.digest.sizes == [CHUNK] * (calls_before + 1)
    if calls_before == 0:
        recorder = RecordingHashlib(on_update)
        pw.hashlib = recorder
        with pytest.raises(Stop):
            pw.whole_body_digest({"small": 1})
        assert recorder.digest.chunks == [canonical_form({"small": 1})]


@pytest.mark.parametrize("failing", ["sha256", "hexdigest"])
def test_digest_object_failures(pw, failing):
    class Digest:
        def update(self, chunk):
            pass

        def hexdigest(self):
            raise LookupError("hexdigest failed")

    class Hashlib:
        def sha256(self):
            if failing == "sha256":
                raise LookupError("sha256 failed")
            return Digest()

    pw.hashlib = Hashlib()
    for value in (1, [0] * 300):
        with pytest.raises(LookupError, match=f"{failing} failed"):
            pw.whole_body_digest(value)


def test_blocks_handed_to_update_stay_as_given(pw):
    # Full 64 KiB blocks reach update() without a copy; one the digest keeps
    # must never change afterwards, and one it hashes (then drops) must not
    # keep a stale cached hash when it comes round again.
    kept, seen = [], []

    class Digest:
        def __init__(self):
            self.real = hashlib.sha256()

        def update(self, chunk):
            assert type(chunk) is bytes
            seen.append((hash(chunk), sha(chunk)))
            assert hash(chunk) == hash(bytes(bytearray(chunk)))
            if len(seen) % 3 == 0:
                kept.append((chunk, sha(chunk)))
            self.real.update(chunk)

        def hexdigest(self):
            return self.real.hexdigest()

    pw.hashlib = type("Hashlib", (), {"sha256": staticmethod(Digest)})()
    value = [f"text {i} " * 50 for i in range(3000)]
    assert pw.whole_body_digest(value) == sha(canonical_form(value))
    assert len(seen) > 20
    assert all(sha(chunk) == digest for chunk, digest in kept)


@pytest.mark.parametrize(
    "change, outcome",
    [
        (lambda v: v.append("x" * 1000), RuntimeError),  # the form outgrows what was measured
        (lambda v: v.pop(), None),  # it shrinks: the digest of what was written
    ],
)
def test_value_changed_between_pre_pass_and_small_path(pw, change, outcome):
    value = ["a", "b" * 100, 3]

    class Hashlib:
        def sha256(self):
            change(value)
            return hashlib.sha256()

    pw.hashlib = Hashlib()
    if outcome is None:
        assert pw.whole_body_digest(value) == sha(canonical_form(value))
    else:
        with pytest.raises(outcome):
            pw.whole_body_digest(value)


# --- values whose expanded form is huge ------------------------------------------------


def chain_digest(levels):
    """sha256 of the chain's form, hashed piecewise as the form repeats."""
    forms = [canonical_form([0])]
    for _ in range(levels):
        inner = forms[-1]
        small = inner is not None and len(inner) < 1 << 20
        forms.append(b'["list",[' + inner + b"," + inner + b"]]" if small else None)
    digest = hashlib.sha256()

    def feed(level):
        if forms[level] is not None:
            digest.update(forms[level])
            return
        digest.update(b'["list",[')
        feed(level - 1)
        digest.update(b",")
        feed(level - 1)
        digest.update(b"]]")

    feed(levels)
    return digest.hexdigest()


def test_small_shared_chain_is_one_update(pw, recorder):
    value = doubling_chain(12, [0])
    assert pw.whole_body_digest(value) == chain_digest(12) == sha(canonical_form(value))
    assert len(recorder.digest.chunks) == 1


class SizeDigest:
    """Hashes what it is fed and keeps only the chunk sizes."""

    def __init__(self):
        self.sizes = []
        self.real = hashlib.sha256()

    def update(self, chunk):
        self.sizes.append(len(chunk))
        self.real.update(chunk)

    def hexdigest(self):
        return self.real.hexdigest()


def test_huge_shared_chain_streams_in_bounded_memory(pw):
    value = doubling_chain(22, [0])  # a form of about 150 MB
    digest = SizeDigest()
    pw.hashlib = type("Hashlib", (), {"sha256": staticmethod(lambda: digest)})()
    result, peak = traced_peak(lambda: pw.whole_body_digest(value))
    assert result == chain_digest(22)
    assert len(digest.sizes) > 1000
    assert all(size == CHUNK for size in digest.sizes[:-1])
    assert peak < 8 * CHUNK


def test_small_path_peak_memory_is_about_the_form(pw):
    value = {f"key{i}": [i, f"value {i}", i / 7, None] for i in range(2000)}
    form = canonical_form(value)
    _, peak = traced_peak(lambda: pw.whole_body_digest(value))
    assert peak < len(form) + 16384  # the one bytes object, and little else
