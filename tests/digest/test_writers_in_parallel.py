"""Writers on several cores: a large value's form written piece by piece by
helper threads and hashed in form order. The digest is always the serial
one: for values of many shapes, with ints beyond 64 bits that a helper hands
back, with whatever stops a piece (a decline, a shared container, a cycle)
in the first, a middle or the last piece, when a helper's buffer cannot
grow, and from many Python threads at once. Child interpreters check a fork
from another thread, the cap on threads and an exit with digests under way.

The probe counts forms written with helpers to the end, so a test can tell
that the parallel path was really taken; it also makes helpers' buffers fail
as if memory had run out, and has helpers join every value that splits
(they otherwise join only where the writer is slower than the hash)."""

import ctypes
import functools
import hashlib
import os
import sys
import threading

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import corpus
import kelvaroth.drummelin.qez as qez
import kelvaroth.drummelin.qez._primitive_walk as _pw
import model
from support import nest, run_python, threads_of_a_large_digest

# Helpers need a processor besides the calling thread's and the hashing
# thread's; with fewer the digests are still compared, the path is not.
SEVERAL_CORES = len(os.sched_getaffinity(0)) >= 3
needs_several_cores = pytest.mark.skipif(not SEVERAL_CORES, reason="helpers need three processors")

ATTEMPTS = 5  # forms to try before concluding no helper wrote one (a refused thread is asked for again)


def expected(value):
    return hashlib.sha256(model.canonical_form(value)).hexdigest()


@pytest.fixture
def probe():
    """qez_parallel_probe: forms written with helpers so far; its argument
    is the chunks helpers' buffers get before each further one fails.
    While it is in use, helpers join every value that splits: at its first
    piece, after its first 32 KiB of pieces with `join_at` set to 2, or
    never with 3 (the calling thread writes every piece) and 4 (it writes
    each into a chain first, as a helper would), or at the first piece with
    the calling thread writing, during the split, every piece no helper has
    taken yet, as it does before a helper is in (5)."""
    hook = ctypes.PyDLL(_pw.__file__).qez_parallel_probe
    hook.restype = ctypes.c_uint64
    hook.argtypes = [ctypes.c_long, ctypes.c_int]

    class Probe:
        join_at = 1

        def __call__(self, chunks):
            return hook(chunks, self.join_at)

    probe = Probe()
    probe(-1)
    try:
        yield probe
    finally:
        hook(-1, 0)


@pytest.fixture
def uncapped():
    """The digest may use every processor allowed, and does so again after."""
    qez.set_num_threads(None)
    try:
        yield
    finally:
        qez.set_num_threads(None)


def forms_written(probe):
    return probe(-1)


def assert_written_with_helpers(pw, probe, value, answer):
    """Digests `value`, each answer checked, until helpers wrote its form (at
    most ATTEMPTS times: a thread the system refused is asked for again at
    the next form). Without three processors no helper is made: the digest
    is checked once."""
    for _ in range(ATTEMPTS if SEVERAL_CORES else 1):
        before = forms_written(probe)
        assert pw.whole_body_digest(value) == answer
        if forms_written(probe) > before:
            return
    assert not SEVERAL_CORES, "no form was written with helpers"


def capped_outcome(value):
    """What the serial way gives: the digest with the calling thread alone."""
    qez.set_num_threads(1)
    try:
        return outcome(value)
    finally:
        qez.set_num_threads(None)


def outcome(value):
    """The digest, FALLBACK as itself, or the exception's type and text."""
    try:
        result = _pw.whole_body_digest(value)
    except (ValueError, TypeError, RecursionError, MemoryError) as error:
        return ("raised", type(error), str(error))
    return ("fallback",) if result is _pw.FALLBACK else ("digest", result)


def model_outcome(value):
    answer = model.digest_model(value)
    return ("fallback",) if answer is model.DECLINED else ("digest", answer)


# ---------------------------------------------------------------------------
# Values that split. Every container is made fresh, held by its parent
# alone: one with another reference may be shared, which stops the pieces.


def records(count, seed=0):
    """A long list of small dicts."""
    return [{"id": i, "name": f"record {i + seed}", "score": (i + seed) / 7, "ok": i % 3 == 0} for i in range(count)]


def few_big_lists():
    return {
        "ints": [i * 7919 - 10**6 for i in range(12_000)],
        "names": [f"name {i}" for i in range(8000)],
        "pairs": [[i, i / 3] for i in range(6000)],
    }


def thin_spine():
    """A GeoJSON-like document: the few keys of the root, a one-item list, a
    dict, then a list of many rings of float pairs."""
    rings = [[[i / 3 + k, -i / 7 - k] for i in range(1500)] for k in range(6)]
    polygon = {"type": "Polygon", "coordinates": rings}
    feature = {"type": "Feature", "properties": {"name": "spine"}, "geometry": polygon}
    return {"type": "FeatureCollection", "features": [feature]}


# Latin-1, wider and astral code points, and what JSON escapes.
TEXTS = (
    "plain",
    "é and ñ \xa0\xff",
    "\u4e2d\u6587 \u2028",
    "\U0001f600 astral \U00010348",
    'a "quote"',
    "back\\slash",
    "\x00\x01\x1f\x7f\n\t\r\b\f",
)


def scalar(i):
    """The i-th of a cycle of scalars and small containers, each made fresh."""
    k = i % 14
    if k == 0:
        return i
    if k == 1:
        return -i * 2**40
    if k == 2:
        return TEXTS[i % len(TEXTS)] + str(i)
    if k == 3:
        return bytes([i % 256, 0, 255])
    if k == 4:
        return i / 3
    if k == 5:
        return -0.0 if i % 2 else 1e300
    if k == 6:
        return None
    if k == 7:
        return i % 2 == 0
    if k == 8:
        return []
    if k == 9:
        return {}
    if k == 10:
        return (i, str(i))
    if k == 11:
        return [i, None]
    if k == 12:
        return ""
    return b""


def mixed_scalars(count=9000):
    """A flat list of many kinds of scalar: more children than a sample
    weighs them by."""
    return [scalar(i) for i in range(count)]


def keys_of_every_width(count=12_000):
    """A large dict whose keys sort across widths: code point order puts
    U+FFFF before U+10000, and a key before its own extensions."""
    prefixes = ["", "a", "\xff", "\u0100", "\uffff", "\U00010000", "\U0010ffff", 'q"', "\x00"]
    return {prefixes[i % len(prefixes)] + str(i // len(prefixes)): [i] for i in range(count)}


def long_texts():
    """Pieces of one long str each, around and past the 64 KiB a writer
    stages at a time, with escapes across those boundaries, and one piece
    past the 4 MiB a helper keeps (the calling thread writes it)."""
    lengths = [65_533, 65_534, 65_535, 65_536, 65_537, 131_072, 200_003]
    texts = [('ab\u00e9"\n' * 50_000)[i % 5 :][:length] for i, length in enumerate(lengths * 3)]
    texts.insert(10, "x" * (4 * 2**20 + 7))
    return texts


SHAPES = {
    "a long list of small dicts": lambda: records(20_000),
    "a tuple of small lists": lambda: tuple([i, str(i)] for i in range(20_000)),
    "a dict of a few big lists": few_big_lists,
    "a large dict of records": lambda: {f"key {(i * 7919) % 15_000:05d}": {"n": i} for i in range(15_000)},
    "a large dict with keys of every width": keys_of_every_width,
    # Dicts past the small ones' 48 keys, sorted by the helpers themselves:
    # most keys tie on their first code points, and come in reverse order.
    "a list of large dicts": lambda: [
        {f"{p}{k + i:06d}": [k] for k, p in reversed(list(enumerate(["", "a", "\xff", "\u0100", "\U00010000"] * 14)))}
        for i in range(150)
    ],
    "a thin spine down to float pairs": thin_spine,
    "a flat list of mixed scalars": mixed_scalars,
    "a list of long texts": long_texts,
}


@pytest.mark.parametrize("name", SHAPES)
def test_digests_of_values_that_split(pw, probe, uncapped, name):
    value = SHAPES[name]()
    answer = expected(value)
    assert_written_with_helpers(pw, probe, value, answer)


@functools.cache
def document(name):
    value = corpus.load(name)
    return value, expected(value)


@pytest.mark.parametrize("name", corpus.DOCUMENTS)
def test_digests_of_the_documents(pw, probe, uncapped, name):
    value, answer = document(name)
    assert_written_with_helpers(pw, probe, value, answer)


@pytest.mark.parametrize("name", [*corpus.DOCUMENTS, "a long list of small dicts", "a large dict of records"])
def test_helpers_that_join_after_the_first_pieces(pw, probe, uncapped, name):
    # As where the writer's pace falls behind the hash's part way through:
    # the calling thread has taken pieces in before the helpers come.
    probe.join_at = 2
    value, answer = document(name) if name in corpus.DOCUMENTS else (SHAPES[name](), None)
    assert_written_with_helpers(pw, probe, value, answer or expected(value))


@pytest.mark.parametrize("name", [*corpus.DOCUMENTS, "a long list of small dicts", "a large dict of records"])
def test_pieces_the_calling_thread_writes_while_helpers_wake(pw, probe, uncapped, name):
    # Until a helper is in, the calling thread writes the pieces the split
    # finds, and the helpers take the rest.
    probe.join_at = 5
    value, answer = document(name) if name in corpus.DOCUMENTS else (SHAPES[name](), None)
    assert_written_with_helpers(pw, probe, value, answer or expected(value))


@pytest.mark.parametrize("name", [*corpus.DOCUMENTS, "a large dict with keys of every width"])
def test_pieces_the_calling_thread_writes_alone(pw, probe, uncapped, name):
    # As where the writer keeps pace with the hash: split, and no helper joins.
    probe.join_at = 3
    value, answer = document(name) if name in corpus.DOCUMENTS else (SHAPES[name](), None)
    before = forms_written(probe)
    assert pw.whole_body_digest(value) == (answer or expected(value))
    assert forms_written(probe) == before


# A value is looked at for splitting only once its form outgrows the sink's
# first chunk (2 KiB), or at once where its top level holds many children:
# forms ending just before, at and after that point, of values too small to
# split (the pass goes on) and of values that split (it stops there and
# starts again), with helpers and without.
FIRST_CHUNK = 2048


def form_of_length(length):
    # A list of strs whose form is `length` bytes long.
    head = len(model.canonical_form([]))
    item = len(model.canonical_form("")) + 1  # with its separator
    count, rest = divmod(length - head + 1, item + 9)
    texts = ["x" * 9] * count
    if rest:
        texts[-1] += "y" * rest
    assert len(model.canonical_form(texts)) == length
    return texts


AROUND_THE_FIRST_CHUNK = {
    **{
        f"a form of {length} bytes": lambda length=length: form_of_length(length)
        for length in (FIRST_CHUNK - 1, FIRST_CHUNK, FIRST_CHUNK + 1, FIRST_CHUNK + 700)
    },
    "a long list of small dicts": SHAPES["a long list of small dicts"],
    "a large dict of records": SHAPES["a large dict of records"],
    # Many children at the top, looked at for splitting before any pass.
    "1,024 empty strs": lambda: [""] * 1024,
    "a dict of 1,024 small ints": lambda: {f"{i:04d}": i for i in range(1024)},
}


@pytest.mark.parametrize("cap", [None, 2])
@pytest.mark.parametrize("name", AROUND_THE_FIRST_CHUNK)
def test_forms_around_the_first_chunk(pw, uncapped, cap, name):
    qez.set_num_threads(cap)
    value = AROUND_THE_FIRST_CHUNK[name]()
    assert pw.whole_body_digest(value) == expected(value)


# Runs of one kind each, so that kinds change at and across the edges of
# pieces. Each builder gives the i-th element, made fresh.
RUNS = {
    "records": lambda i: {"id": i, "tag": f"t{i}"},
    "pairs": lambda i: [i / 7, -i / 3],
    "texts": lambda i: TEXTS[i % len(TEXTS)] * (i % 40),
    "ints": lambda i: i * 7919 - 10**6,
    "ints beyond 64 bits": lambda i: (-1) ** i * (2**64 + i),
    "bytes": lambda i: bytes([i % 256]) * (i % 9),
    "atoms": lambda i: [None, True, False, 0.5, ""][i % 5],
    "empty containers": lambda i: [[], {}, ()][i % 3],
    "tuples": lambda i: (i, str(i)),
    "nested lists": lambda i: nest(i, 1 + i % 6),
}

# Short runs put several kinds in one piece, long ones span pieces.
run = st.tuples(st.sampled_from(sorted(RUNS)), st.one_of(st.integers(1, 40), st.integers(1500, 5000)))


def from_runs(runs):
    return [RUNS[kind](i) for kind, count in runs for i in range(count)]


ROOTS = {
    "a list": from_runs,
    "a tuple": lambda runs: tuple(from_runs(runs)),
    "a dict of runs": lambda runs: {f"run {k}": from_runs([r]) for k, r in enumerate(runs)},
    "a large dict": lambda runs: {f"{(i * 7919) % 100_000:05d}": item for i, item in enumerate(from_runs(runs))},
    "a list in a dict in a list": lambda runs: [{"items": from_runs(runs)}],
}


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(runs=st.lists(run, min_size=2, max_size=8), root=st.sampled_from(sorted(ROOTS)))
def test_runs_of_kinds_across_pieces(pw, uncapped, runs, root):
    value = ROOTS[root](runs)
    assert pw.whole_body_digest(value) == expected(value)


# ---------------------------------------------------------------------------
# Ints beyond 64 bits: a helper hands its piece back to the calling thread.


def with_ints(ints, count=20_000, every=997):
    """A long list of small dicts with `ints` in the first element, the
    last, and every `every`-th between them."""
    value = records(count)
    places = [0, count - 1, *range(every, count - 1, every)]
    for k, place in enumerate(places):
        value[place] = {"big": ints[k % len(ints)], "at": place}
    return value


WIDE_INTS = {
    "10**30": [10**30],
    "-2**64": [-(2**64)],
    "2**63": [2**63],
    "at the edges of 64 bits": [2**63, -(2**63) - 1, 2**64 - 1, 2**64, -(2**64) + 1],
}


@pytest.mark.parametrize("name", WIDE_INTS)
def test_ints_beyond_64_bits_are_handed_back(pw, probe, uncapped, name):
    value = with_ints(WIDE_INTS[name])
    assert_written_with_helpers(pw, probe, value, expected(value))


@pytest.fixture
def digits_unlimited():
    limit = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    try:
        yield
    finally:
        sys.set_int_max_str_digits(limit)


@pytest.mark.parametrize("big", [10**100, -(7**1000), 7**12000], ids=["10**100", "-7**1000", "7**12000"])
def test_ints_whose_text_takes_more_work(pw, uncapped, digits_unlimited, big):
    value = with_ints([big, 10**30])
    assert pw.whole_body_digest(value) == expected(value)


# ---------------------------------------------------------------------------
# What stops the pieces: the call redoes the value the serial way.

COUNT = 20_000


def in_list(make, where):
    value = records(COUNT)
    value[{"first": 0, "middle": COUNT // 2, "last": COUNT - 1}[where]] = make(value)
    return value


def in_dict(make, where):
    value = {f"k{i:05d}": {"n": i} for i in range(COUNT)}
    keys = sorted(value)
    value[keys[{"first": 0, "middle": COUNT // 2, "last": COUNT - 1}[where]]] = make(value)
    return value


def shared_in_list(where):
    # One inner list in two places, one of them in another piece.
    value = records(COUNT)
    inner = [1, "shared", 2.5]
    value[{"first": 0, "middle": COUNT // 2, "last": COUNT - 1}[where]] = inner
    value[COUNT - 1 if where == "first" else 0] = inner
    return value


OFFENDERS = {
    "a set": lambda root: set(),
    "nan": lambda root: float("nan"),
    "inf": lambda root: float("inf"),
    "-inf in a pair": lambda root: [1.0, float("-inf")],
    "a dict with an int key": lambda root: {1: 2},
    "nesting of 40 levels": lambda root: nest(1, 40),
    "nesting one past the limit": lambda root: nest(1, 32),
    "nesting at the limit": lambda root: nest(1, 31),
    "a str subclass": lambda root: model.StrSub("text"),
    "an int subclass": lambda root: model.IntSub(7),
    "a dict with a str subclass key": lambda root: {model.StrSub("key"): 1},
    "the root inside itself": lambda root: root,
    "the root deeper inside itself": lambda root: [{"up": root}],
    "an int past the limit of digits": lambda root: 10**5000,
}

STOPS = [
    pytest.param(build, name, where, 1, id=f"{name} in the {where} piece of {base}")
    for base, build in (("a list", in_list), ("a dict", in_dict))
    for name in OFFENDERS
    for where in ("first", "middle", "last")
] + [
    # In a piece the calling thread writes while the split is being made.
    pytest.param(build, name, "first", 5, id=f"{name} in the first piece of {base}, written early")
    for base, build in (("a list", in_list), ("a dict", in_dict))
    for name in OFFENDERS
]


@pytest.mark.parametrize("build, name, where, join_at", STOPS)
def test_a_stop_gives_the_serial_answer(pw, probe, uncapped, build, name, where, join_at):
    probe.join_at = join_at
    value = build(OFFENDERS[name], where)
    before = forms_written(probe)
    got = outcome(value)
    if got[0] != "digest":
        # Declined or raised: no form was written to the end with helpers.
        assert forms_written(probe) == before
    assert got == capped_outcome(value)
    if got[0] != "raised":
        assert got == model_outcome(value)


@pytest.mark.parametrize("where", ["first", "middle", "last"])
def test_a_shared_list_across_pieces(pw, probe, uncapped, where):
    # Sharing is allowed, and judged the serial way: helpers stop at it.
    value = shared_in_list(where)
    answer = expected(value)
    before = forms_written(probe)
    assert pw.whole_body_digest(value) == answer
    assert forms_written(probe) == before
    assert capped_outcome(value) == ("digest", answer)


def split_stops_late(kind):
    # A root of two keys, both looked into by the split: what stops it lies
    # in the second, once the pieces of the first are out to the helpers.
    value = {"a": records(COUNT)}
    if kind == "a shared list":
        late = records(COUNT, seed=1)
        value["z"] = late
        return value, late  # kept: another reference
    value["z"] = {"up": value}
    return value, None


@pytest.mark.parametrize("kind", ["a shared list", "the root inside itself"])
def test_a_stop_the_split_finds_after_its_first_pieces(pw, probe, uncapped, kind):
    value, kept = split_stops_late(kind)
    before = forms_written(probe)
    got = outcome(value)
    assert forms_written(probe) == before
    assert got == capped_outcome(value)
    if kind == "a shared list":
        assert got == ("digest", expected(value))
    else:
        assert got[0] != "digest"  # declined: the public layer names the cycle
    assert kept is None or kept[0]["id"] == 0
    value.clear()  # no cycle left for the collector


@pytest.mark.parametrize("kind", ["the root", "nesting of 40 levels"])
def test_children_weighed_whole_that_hold_a_stop(pw, probe, uncapped, kind):
    # A few of many children are weighed whole to size the pieces: that
    # weighing ends at a cycle and at nesting past the limit too.
    if kind == "the root":
        value = []
        value.extend({"up": value, "n": i} for i in range(COUNT))
    else:
        value = [nest(i, 40) for i in range(COUNT // 4)]
    got = outcome(value)
    assert got == capped_outcome(value) == model_outcome(value)
    value.clear()  # no cycle left for the collector


def test_a_stop_leaves_helpers_for_the_next_value(pw, probe, uncapped):
    value = in_list(OFFENDERS["a set"], "last")
    assert pw.whole_body_digest(value) is pw.FALLBACK
    clean = records(COUNT)
    assert_written_with_helpers(pw, probe, clean, expected(clean))


# ---------------------------------------------------------------------------
# Memory failure in a helper's buffer


def value_and_answer(name):
    if name in corpus.DOCUMENTS:
        return document(name)
    value = SHAPES[name]()
    return value, expected(value)


@pytest.mark.parametrize("chunks", [0, 3, 25])
@pytest.mark.parametrize(
    "name",
    ["a long list of small dicts", "a dict of a few big lists", "a thin spine down to float pairs", "canada.json"],
)
def test_a_buffer_that_cannot_grow(pw, probe, uncapped, chunks, name):
    # `chunks` more chunks in all, then every helper's buffer fails: the
    # call goes the serial way, and the next ones after the failures end
    # have helpers again.
    value, answer = value_and_answer(name)
    probe(chunks)
    try:
        for _ in range(3):
            assert pw.whole_body_digest(value) == answer
    finally:
        probe(-1)
    assert_written_with_helpers(pw, probe, value, answer)


# The calling thread writes pieces into chains too, as a helper does: the
# ones ahead of a piece a helper is still writing. With `join_at` 4 it does
# so for every piece, no helper joining, then takes each in from its chain.
IN_CHAINS = {
    **{name: lambda name=name: corpus.load(name) for name in corpus.DOCUMENTS},
    "ints beyond 64 bits, handed back": lambda: with_ints(WIDE_INTS["at the edges of 64 bits"]),
    "a set in the last piece": lambda: in_list(OFFENDERS["a set"], "last"),
    "nan in the middle piece of a dict": lambda: in_dict(OFFENDERS["nan"], "middle"),
    "a list shared across pieces": lambda: shared_in_list("middle"),
    "an int past the limit of digits": lambda: in_list(OFFENDERS["an int past the limit of digits"], "first"),
}


@pytest.mark.parametrize("name", IN_CHAINS)
def test_pieces_the_calling_thread_writes_into_chains(pw, probe, uncapped, name):
    probe.join_at = 4
    value = IN_CHAINS[name]()
    assert outcome(value) == capped_outcome(value)


@pytest.mark.parametrize("chunks", [0, 2])
def test_a_chain_of_the_calling_thread_that_cannot_grow(pw, probe, uncapped, chunks):
    probe.join_at = 4
    value = records(COUNT)
    answer = expected(value)
    probe(chunks)
    try:
        assert pw.whole_body_digest(value) == answer
    finally:
        probe(-1)


# ---------------------------------------------------------------------------
# Many Python threads at once: one call at a time has the helpers.


def test_many_threads_digest_at_once(pw, uncapped):
    values = [records(12_000, seed * 100_000) if seed % 2 else few_big_lists() | {"seed": seed} for seed in range(8)]
    answers = [expected(value) for value in values]
    barrier = threading.Barrier(len(values))
    results = [[] for _ in values]
    errors = []

    def digest(k):
        try:
            barrier.wait()
            for _ in range(4):
                results[k].append(pw.whole_body_digest(values[k]))
        except BaseException as error:  # noqa: BLE001 - handed to the test below
            errors.append(error)

    threads = [threading.Thread(target=digest, args=(k,)) for k in range(len(values))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert results == [[answer] * 4 for answer in answers]


# ---------------------------------------------------------------------------
# Child interpreters

PRELUDE = """
import ctypes, hashlib, os, threading, time, warnings
warnings.filterwarnings("ignore", category=DeprecationWarning)
import kelvaroth.drummelin.qez as qez
import kelvaroth.drummelin.qez._primitive_walk as pw
import model

hook = ctypes.PyDLL(pw.__file__).qez_parallel_probe
hook.restype = ctypes.c_uint64
hook.argtypes = [ctypes.c_long, ctypes.c_int]

def probe(chunks):
    return hook(chunks, 1)  # helpers join every value that splits, at its first piece

probe(-1)

def records(count, seed=0):
    return [{"id": i, "name": f"record {i + seed}", "score": (i + seed) / 7} for i in range(count)]

def expected(value):
    return hashlib.sha256(model.canonical_form(value)).hexdigest()

def threads():
    return len(os.listdir("/proc/self/task"))
"""

FORK_FROM_A_THREAD = (
    PRELUDE
    + """
from support import child_status

value = records(20000)
answer = expected(value)
other = records(15000, 1)
other_answer = expected(other)
statuses = []

def fork_later():
    for _ in range(5):
        time.sleep(0.005)
        pid = os.fork()
        if pid == 0:
            # The child has none of the parent's helpers: it makes its own.
            ok = all(pw.whole_body_digest(other) == other_answer for _ in range(3))
            os._exit(0 if ok else 1)
        statuses.append(child_status(pid))

forker = threading.Thread(target=fork_later)
forker.start()
wrong = 0
while forker.is_alive():
    wrong += pw.whole_body_digest(value) != answer
forker.join()
before = probe(-1)
for _ in range(5):
    wrong += pw.whole_body_digest(value) != answer
print(statuses, wrong, probe(-1) > before)
"""
)


def test_fork_from_another_thread_while_digesting():
    done = run_python(FORK_FROM_A_THREAD, timeout=120)
    assert done.returncode == 0, done.stderr
    statuses, wrong, parallel = done.stdout.rsplit(None, 2)
    assert (statuses, wrong) == ("[0, 0, 0, 0, 0]", "0")
    assert parallel == "True" or not SEVERAL_CORES


CAP = (
    PRELUDE
    + """
value = records(20000)
answer = expected(value)
before = threads()

def settle(extra):
    # Digests (a refused thread is asked for again at the next form) until
    # the count is `extra` above the start; a joined thread may linger in
    # the listing a moment.
    deadline = time.monotonic() + 1
    while True:
        assert pw.whole_body_digest(value) == answer
        if threads() - before == extra or time.monotonic() > deadline:
            return threads() - before
        time.sleep(0.01)

counts = []
for cap in CAPS:
    qez.set_num_threads(cap)
    counts.append(settle(EXTRA[cap]))
qez.set_num_threads(1)
deadline = time.monotonic() + 1
while threads() > before and time.monotonic() < deadline:
    time.sleep(0.005)
counts.append(threads() - before)
assert pw.whole_body_digest(value) == answer
counts.append(threads() - before)
print(*counts)
"""
)


@needs_several_cores
def test_the_cap_on_helpers_is_honoured():
    # The hashing thread and a helper for each thread beyond two; with a cap
    # of 2 no helper is left, with 1 not even the hashing thread.
    caps = [None, 2, 3, None, 1, 4]
    extra = {cap: threads_of_a_large_digest(cap) for cap in caps}
    code = f"CAPS = {caps!r}\nEXTRA = {extra!r}\n" + CAP
    done = run_python(code, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [str(extra[cap]) for cap in caps] + ["0", "0"]


EXIT_WHILE_DIGESTING = (
    PRELUDE
    + """
import sys
values = [records(15000, seed) for seed in range(4)]
answers = [expected(value) for value in values]
started = threading.Barrier(len(values) + 1)

def digest(k):
    started.wait()
    while True:
        if pw.whole_body_digest(values[k]) != answers[k]:
            os._exit(3)

for k in range(len(values)):
    threading.Thread(target=digest, args=(k,), daemon=True).start()
started.wait()
time.sleep(0.2)
print("exiting")
sys.stdout.flush()
"""
)


@pytest.mark.parametrize("cap", [None, "2"])
def test_exit_while_daemon_threads_digest(cap):
    env = {} if cap is None else {"QEZ_NUM_THREADS": cap}
    for _ in range(2):
        done = run_python(EXIT_WHILE_DIGESTING, timeout=120, env=env)
        assert (done.returncode, done.stdout, done.stderr) == (0, "exiting\n", "")
