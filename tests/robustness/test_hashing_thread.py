"""The engine's second thread, which hashes large forms while the calling
thread writes: many callers at once, os.fork() while it runs, a thread
that cannot be started, and the cap on threads changed between digests."""

import os
import threading
import time

import pytest

import kelvaroth.drummelin.qez as qez
import model
from support import run_python, threads_of_a_large_digest, under_sanitizer

THREADS = 8


def large_values():
    """Forms from below to well above the size where the second thread starts."""
    return [
        [[i, f"row {i} \u00e9", i / 3, None, b"\x00\xff" * (i % 5)] for i in range(count)]
        for count in (1000, 30000, 100000)
    ] + [{f"k{i}": "v" * (i % 300) for i in range(30000)}]


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two processors to run on")
def test_the_cap_changed_while_other_threads_digest(pw):
    # Each change may end the kept thread or let the next form make one: the
    # digests in between stay right, and no thread is left once capped.
    values = large_values()
    expected = [model.digest_model(value) for value in values]
    failures = []
    done = threading.Event()

    def digester():
        while not done.is_set():
            for value, digest in zip(values, expected):
                if pw.whole_body_digest(value) != digest:
                    failures.append(digest)

    workers = [threading.Thread(target=digester) for _ in range(3)]
    for worker in workers:
        worker.start()
    try:
        for count in [0, None, 1, 2, None, 0, 3] * 5:
            qez.set_num_threads(count)
            assert pw.whole_body_digest(values[2]) == expected[2]
    finally:
        done.set()
        for worker in workers:
            worker.join()
        qez.set_num_threads(None)
    assert failures == []

    def threads():
        return len(os.listdir("/proc/self/task"))

    def settled():
        # Nothing starts a thread here, and an ended thread's task leaves the
        # listing a moment after its join (long after, under the sanitizer on
        # a loaded machine): the count once it has stopped falling.
        deadline = time.monotonic() + 10
        count, since = threads(), time.monotonic()
        while time.monotonic() - since < 0.1 and time.monotonic() < deadline:
            time.sleep(0.001)
            now = threads()
            if now < count:
                count, since = now, time.monotonic()
        return count

    qez.set_num_threads(0)
    capped = settled()  # without the digesters' tasks, which may linger too
    qez.set_num_threads(None)
    # The hashing thread, and the writers' helpers where more than two
    # processors are allowed. The helpers are made in one go, and a value
    # for which the system refused them all is hashed by the hashing thread
    # alone: the next one asks for them again.
    kept = capped + threads_of_a_large_digest()
    for _ in range(5):
        assert pw.whole_body_digest(values[2]) == expected[2]
        if threads() >= kept:
            break
    assert threads() == kept
    qez.set_num_threads(0)
    assert settled() == capped
    qez.set_num_threads(None)


def test_threads_digesting_large_values_at_once(pw):
    values = large_values()
    expected = [model.digest_model(value) for value in values]
    failures = []
    start = threading.Barrier(THREADS)

    def work(index):
        start.wait()
        for round in range(2):
            for value, digest in zip(values, expected):
                result = pw.whole_body_digest(value)
                if result != digest:
                    failures.append((index, round, result))

    workers = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert failures == []


FORK_WHILE_DIGESTING = """
import os, threading, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
import kelvaroth.drummelin.qez._primitive_walk as pw
import model
from support import child_status

value = [[i, f"row {i}", i / 3, None] for i in range(100000)]  # a form of about 8 MB
expected = model.digest_model(value)
stop = threading.Event()
children = []

def forker():
    while not stop.is_set() and len(children) < 20:
        pid = os.fork()
        if pid == 0:
            # The child: one thread, no hasher of the parent's; a digest
            # starts its own.
            ok = pw.whole_body_digest(value) == expected
            os._exit(0 if ok else 3)
        children.append(pid)
        time.sleep(0.01)

thread = threading.Thread(target=forker)
thread.start()
rounds = 0
while thread.is_alive():
    assert pw.whole_body_digest(value) == expected
    rounds += 1
thread.join()
for pid in children:
    assert child_status(pid) == 0
print("ok", len(children), rounds)
"""


# GCC 12's AddressSanitizer runtime does not lock its own allocator around
# fork(): a child forked while a thread of the parent is inside that allocator
# can hang in the runtime itself (seen: the child's new thread waiting on the
# runtime's size-class lock as it starts). glibc's malloc is locked around
# fork, so the ordinary run is the one that tells.
@pytest.mark.skipif(under_sanitizer(), reason="the sanitizer's allocator is not fork-safe with threads")
def test_fork_from_another_thread_while_digesting():
    done = run_python(FORK_WHILE_DIGESTING, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("ok 20 ")


NO_THREADS = """
import resource
import kelvaroth.drummelin.qez._primitive_walk as pw
import model

value = [[i, f"row {i}", i / 3, None] for i in range(100000)]
expected = model.digest_model(value)
# Room for the interpreter as it is, but not for a thread's stack.
with open("/proc/self/statm") as statm:
    pages = int(statm.read().split()[0])
limit = pages * resource.getpagesize() + (4 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
import threading
try:
    threading.Thread(target=lambda: None).start()
    print("threads still start")
except RuntimeError:
    assert pw.whole_body_digest(value) == expected
    print("ok")
"""


@pytest.mark.skipif(under_sanitizer(), reason="the sanitizer needs far more address space")
def test_a_thread_that_cannot_start_leaves_the_hashing_inline():
    done = run_python(NO_THREADS)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"
