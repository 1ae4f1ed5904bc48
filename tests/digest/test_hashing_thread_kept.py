"""The hashing thread kept for the process: digests of large forms one after
another, a digest that starts while another is half-way (Python code run
inside the first), a fork after the thread has been used, the OpenSSL
context kept from one call to the next, and the cap on threads."""

import hashlib
import math
import os
import random
import sys
import types

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import model
from support import run_python, threads_of_a_large_digest

CHUNK = 65536  # the engine's chunk


def rows(count, seed=0):
    """A list of small records, about 60 bytes of form each."""
    rng = random.Random(seed)
    return [[i, f"row {i}", rng.random(), None, b"\x01" * (i % 4)] for i in range(count)]


def expected(value):
    return hashlib.sha256(model.canonical_form(value)).hexdigest()


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(counts=st.lists(st.integers(0, 60_000), min_size=1, max_size=6), seed=st.integers(0, 2**16))
def test_large_digests_one_after_another(pw, counts, seed):
    values = [rows(count, seed + i) for i, count in enumerate(counts)]
    assert [pw.whole_body_digest(value) for value in values] == [expected(value) for value in values]


def test_many_large_digests_in_a_row(pw):
    # Forms from one chunk to several rings, each hashed by the same thread.
    values = [rows(count, count) for count in (1100, 2300, 20_000, 70_000, 5000, 150_000)]
    answers = [expected(value) for value in values]
    for _ in range(5):
        assert [pw.whole_body_digest(value) for value in values] == answers


def inner_digest_in_isfinite(pw, inner, seen):
    # A rebound math.isfinite that digests another large value on its first
    # call: the outer digest is then in its pre-pass.
    started = []

    def isfinite(x):
        if not started:
            started.append(x)
            seen.append(pw.whole_body_digest(inner))
        return math.isfinite(x)

    pw.math = types.SimpleNamespace(isfinite=isfinite)


def inner_digest_in_long_int(pw, inner, seen, monkeypatch):
    # A stand-in for _pylong, which str() of a long int calls: the outer
    # digest has written (and handed over) megabytes of form by then.
    import _pylong

    fake = types.ModuleType("_pylong")

    def int_to_decimal_string(n):
        seen.append(pw.whole_body_digest(inner))
        return _pylong.int_to_decimal_string(n)

    fake.int_to_decimal_string = int_to_decimal_string
    monkeypatch.setitem(sys.modules, "_pylong", fake)


NESTED = {
    "in a rebound isfinite": lambda pw, inner, seen, monkeypatch: inner_digest_in_isfinite(pw, inner, seen),
    "in a long int's conversion": inner_digest_in_long_int,
}


@pytest.mark.parametrize("name", NESTED)
def test_a_digest_inside_a_digest(pw, monkeypatch, name):
    inner = rows(60_000, 1)
    outer = [rows(60_000, 2), 7**12000, rows(40_000, 3)]
    limit = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    try:
        answer = expected(outer)
    finally:
        sys.set_int_max_str_digits(limit)
    seen = []
    sys.set_int_max_str_digits(0)
    try:
        NESTED[name](pw, inner, seen, monkeypatch)
        assert pw.whole_body_digest(outer) == answer
    finally:
        sys.set_int_max_str_digits(limit)
    assert seen == [expected(inner)]
    # Both gave the thread back: it serves the next digest.
    assert pw.whole_body_digest(inner) == expected(inner)


FORK_AFTER_USE = """
import hashlib, os
import kelvaroth.drummelin.qez._primitive_walk as pw
import model
from support import child_status

value = [[i, f"row {i}", i / 3, None] for i in range(60000)]  # about 2 MB of form
answer = hashlib.sha256(model.canonical_form(value)).hexdigest()
assert pw.whole_body_digest(value) == answer  # the thread is made and used
assert pw.whole_body_digest(1) == hashlib.sha256(b'["int",1]').hexdigest()
pid = os.fork()
if pid == 0:
    # The child has no thread of the parent's: it makes its own, twice over
    # in a grandchild, and hashes small values with the context it kept.
    ok = pw.whole_body_digest(value) == answer and pw.whole_body_digest(1) == pw.whole_body_digest(1)
    grandchild = os.fork()
    if grandchild == 0:
        os._exit(0 if pw.whole_body_digest(value) == answer else 4)
    _, status = os.waitpid(grandchild, 0)
    os._exit(0 if ok and os.waitstatus_to_exitcode(status) == 0 else 3)
assert child_status(pid) == 0
assert pw.whole_body_digest(value) == answer  # the parent's thread still serves
print("ok")
"""


def test_fork_after_the_thread_was_used():
    done = run_python(FORK_AFTER_USE, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


def test_small_values_with_the_kept_context(pw):
    # The context a call leaves is started again by the next, also after a
    # large form that the thread hashed into it.
    small = {f"key{i}": i for i in range(10)}
    answer = expected(small)
    for count in (0, 1200, 40_000, 0):
        assert pw.whole_body_digest(rows(count)) == expected(rows(count))
        assert pw.whole_body_digest(small) == answer


ONE_PROCESSOR_FIRST = """
import hashlib, os
import kelvaroth.drummelin.qez._primitive_walk as pw
import model

def threads():
    return len(os.listdir("/proc/self/task"))

value = [[i, f"row {i}", i / 3, None] for i in range(60000)]  # about 2 MB of form
answer = hashlib.sha256(model.canonical_form(value)).hexdigest()
allowed = sorted(os.sched_getaffinity(0))
before = threads()
os.sched_setaffinity(0, allowed[:1])
assert pw.whole_body_digest(value) == answer
on_one = threads() - before
os.sched_setaffinity(0, allowed[:2])
# A thread the system refused to make (too many at once on a loaded machine)
# is asked for again at the next form.
for attempt in range(20):
    assert pw.whole_body_digest(value) == answer
    if threads() > before:
        break
print(on_one, threads() - before)
"""


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two processors to run on")
def test_no_thread_where_one_processor_is_allowed():
    # A second thread on the writer's one processor would only take turns
    # with it: the form is hashed inline, and the thread made once two are
    # allowed.
    done = run_python(ONE_PROCESSOR_FIRST, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0", "1"]


CAPPED = """
import hashlib, os, time, warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import kelvaroth.drummelin.qez as qez
import model

def threads():
    return len(os.listdir("/proc/self/task"))

value = [[i, f"row {i}", i / 3, None] for i in range(60000)]  # about 2 MB of form
answer = hashlib.sha256(model.canonical_form(value)).digest()
before = threads()

def made():
    # A thread the system refused to make is asked for again at the next form.
    for _ in range(5):
        assert qez.digest(value) == answer
        if threads() > before:
            break
    return threads() - before

steps = [bool(caught), qez.get_num_threads(), made()]
qez.set_num_threads(None)
steps.append(made())
qez.set_num_threads(1)  # the kept thread ends at once: joined, its task leaves the listing
deadline = time.monotonic() + 10
while threads() > before and time.monotonic() < deadline:
    time.sleep(0.001)
steps += [threads() - before, made()]
qez.set_num_threads(2)
steps.append(made())
print(*steps)
"""


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two processors to run on")
@pytest.mark.parametrize(
    "setting, warned, cap, first",
    [
        (None, False, None, 1),
        ("0", False, 1, 0),
        ("1", False, 1, 0),
        (" 2 ", False, 2, 1),
        ("99999999999999999999", False, None, 1),
        ("-3", True, None, 1),
        ("two", True, None, 1),
    ],
)
def test_the_cap_on_threads_is_honoured(setting, warned, cap, first):
    # From the environment at import, then from the function: with 0 or 1 no
    # thread is made and those kept end; with 2, the hashing thread alone;
    # beyond, the writers' helpers too. The digest is the same either way.
    env = {} if setting is None else {"QEZ_NUM_THREADS": setting}
    done = run_python(CAPPED, timeout=300, env=env)
    assert done.returncode == 0, done.stderr
    allowed = len(os.sched_getaffinity(0))
    uncapped = threads_of_a_large_digest()
    first = uncapped if cap is None else first
    expected_steps = [str(warned), str(allowed if cap is None else min(cap, allowed)), str(first), str(uncapped)]
    expected_steps += ["0", "0", "1"]
    assert done.stdout.split() == expected_steps
