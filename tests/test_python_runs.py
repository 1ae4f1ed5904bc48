"""Python code that runs in the middle of a call, each case in a child
interpreter: str() of a long int (the interpreter hands long conversions to
its `_pylong` module), signal handlers, another thread while the lock is let
go, a fork, the end of the interpreter, a rebound global, a collection.

Whatever runs, a call must not crash, must not raise SystemError, must let
what the Python code raised propagate, and must answer for the value as it
was before the code ran or as it is after (FALLBACK is always an answer); a
copy holds only new containers and the input's own accepted scalars.

Each case is a snippet run after PRELUDE; it exits with the status given
beside it (0 unless said) and prints "ok" last.
"""

import textwrap

import pytest

from support import run_python, under_sanitizer

PRELUDE = """\
import gc, os, signal, sys, textwrap, threading, time, types
sys.set_int_max_str_digits(0)
import _pylong
import kelvaroth.drummelin.qez._primitive_walk as pw
from model import DECLINED, canonical_form, clone_model, digest_model
from support import assert_independent_copy, under_sanitizer

KINDS = (type(None), bool, int, float, str, bytes, tuple, list, dict)

def digest_is_for(result, *values):
    # values: the value as it was before the code ran, and as it is after
    if result is pw.FALLBACK:
        return
    answers = [digest_model(value) for value in values]
    assert result in answers, (result, answers)

def primitive(item):
    assert type(item) in KINDS, type(item)
    if type(item) is dict:
        for key, child in item.items():
            assert type(key) is str, type(key)
            primitive(child)
    elif type(item) in (list, tuple):
        for child in item:
            primitive(child)

def copy_is_for(result, *values):
    # values: a snapshot of the value before (clone_model keeps its scalars)
    # and the value itself after
    if result is pw.FALLBACK:
        return
    primitive(result)
    failures = []
    for value in values:
        try:
            assert_independent_copy(result, value)
            return
        except AssertionError as failure:
            failures.append(str(failure))
    raise AssertionError(failures)

def pylong_doing(action):
    # A stand-in for _pylong whose conversion runs `action` first.
    fake = types.ModuleType("_pylong")
    def int_to_decimal_string(n):
        action()
        return _pylong.int_to_decimal_string(n)
    fake.int_to_decimal_string = int_to_decimal_string
    return fake

class pylong_replaced:
    def __init__(self, fake):
        self.fake = fake
    def __enter__(self):
        sys.modules["_pylong"] = self.fake
    def __exit__(self, *exc):
        sys.modules["_pylong"] = _pylong

BIG = 7**12000  # past the length at which str() runs _pylong
"""

# name: (snippet, exit status)
CASES = {
    # str() of a long int runs Python code: the walk must hold what it reads.
    "long int/clears the dict being written": ("""
        victim = {"a": BIG, "b" * 40: ["x" * 50, ["y" * 60]]}
        value = [victim]
        before = digest_model(value)
        with pylong_replaced(pylong_doing(victim.clear)):
            result = pw.whole_body_digest(value)
        digest_is_for(result, before, value)
    """, 0),
    "long int/clears the list being written": ("""
        victim = [BIG, "x" * 50, ["y" * 60], {"k" * 30: "v" * 40}]
        value = [victim]
        before = digest_model(value)
        with pylong_replaced(pylong_doing(victim.clear)):
            result = pw.whole_body_digest(value)
        digest_is_for(result, before, value)
    """, 0),
    "long int/another thread replaces the value meanwhile": ("""
        sys.setswitchinterval(1e-6)
        huge = 7**60000
        def fresh():
            return {"a": huge, "b" * 40: ["x" * 50, ["y" * 60]]}
        value = [fresh()]
        answer = digest_model(value)
        stop = False
        def replace():
            while not stop:
                value[0] = fresh()
        thread = threading.Thread(target=replace)
        thread.start()
        try:
            for _ in range(20):
                assert pw.whole_body_digest(value) in (answer, pw.FALLBACK)
        finally:
            stop = True
            thread.join()
    """, 0),
    # What a signal handler raises propagates.
    "signal/KeyboardInterrupt in a long int's conversion": ("""
        def interrupt(signum, frame):
            raise KeyboardInterrupt
        signal.signal(signal.SIGALRM, interrupt)
        value = [{"a": 7**1_000_000}]
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        try:
            pw.whole_body_digest(value)
        except KeyboardInterrupt:
            pass
        else:
            raise AssertionError("the interrupt was lost")
    """, 0),
    "signal/sys.exit in a long int's conversion": ("""
        signal.signal(signal.SIGALRM, lambda signum, frame: sys.exit(3))
        value = [{"a": 7**1_000_000}]
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        pw.whole_body_digest(value)
        print("ok")  # not reached: the exit propagates
    """, 3),
    # A fork from Python code on the digesting thread: both processes finish.
    "fork/in a long int's conversion, large form": ("""
        forked = []
        def fork():
            if not forked:
                forked.append(os.fork())
        value = ["x" * 3_000_000, BIG]
        answer = digest_model(value)
        with pylong_replaced(pylong_doing(fork)):
            result = pw.whole_body_digest(value)
        if forked[0] == 0:
            os._exit(0 if result == answer else 1)
        deadline = time.monotonic() + 60
        while True:
            pid, status = os.waitpid(forked[0], os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                os.kill(forked[0], signal.SIGKILL)
                raise AssertionError("the child hangs")
            time.sleep(0.05)
        assert os.waitstatus_to_exitcode(status) == 0, status
        assert result == answer
    """, 0),
    "fork/in a long int's conversion, large form with a shared list": ("""
        forked = []
        def fork():
            if not forked:
                forked.append(os.fork())
        shared = ["y" * 1_500_000]
        value = [shared, shared, BIG]
        answer = digest_model(value)
        with pylong_replaced(pylong_doing(fork)):
            result = pw.whole_body_digest(value)
        if forked[0] == 0:
            os._exit(0 if result == answer else 1)
        deadline = time.monotonic() + 60
        while True:
            pid, status = os.waitpid(forked[0], os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                os.kill(forked[0], signal.SIGKILL)
                raise AssertionError("the child hangs")
            time.sleep(0.05)
        assert os.waitstatus_to_exitcode(status) == 0, status
        assert result == answer
    """, 0),
    # A key order remembered by the keys' addresses must not outlive them:
    # digest.update frees dicts already written and makes keys that take
    # their addresses, in the same insertion order, for dicts still to come.
    "update/keys of freed dicts reborn at their addresses": ("""
        import json
        from digest_paths import RecordingHashlib
        N = 600
        PAD = "-" * 30
        def key(i, letter):
            return "".join(["k%05d" % i, PAD, letter])  # made at run time, held by its dict alone
        value = [{key(i, "c"): 1, key(i, "b"): 2, key(i, "a"): 3} for i in range(N)]
        prefixes = ["z%05d%s" % (back, PAD) for back in range(8)]
        done = []
        def reborn(digest, chunk):
            if done:
                return
            done.append(True)
            at = digest.data.count(b'["dict",') - 1  # the dict being written
            for back in range(1, 8):
                value[at + back] = None
            for back in range(1, 8):
                value[at - back] = None  # frees it and its keys, in insertion order
                # New keys made in reverse order of release take the old
                # addresses; their texts sort the other way round.
                third = "".join([prefixes[back], "c"])
                second = "".join([prefixes[back], "b"])
                first = "".join([prefixes[back], "a"])
                value[at + back] = {first: 1, second: 2, third: 3}
        recorder = RecordingHashlib(reborn)
        pw.hashlib = recorder
        assert pw.whole_body_digest(value) is not pw.FALLBACK
        assert done
        form = json.loads(recorder.digest.data)
        for tag, entries in form[1]:
            if tag == "dict":
                keys = [k for k, _ in entries]
                assert keys == sorted(keys), keys
    """, 0),
    # A memo entry kept by address must not outlive its container: a rebound
    # math.isfinite frees a memoised list and makes one holding a set, held
    # twice as the freed one was, at the freed address.
    "isfinite/memoised list freed and reborn holding a set": ("""
        for attempt in range(40):
            shared = [1, 2]
            value = [shared, shared, 1.5, None, None]
            del shared
            before = clone_model(value)
            def isfinite(x):
                value[0] = value[1] = None  # the last references to the memoised list
                reborn = [set()]
                value[3] = value[4] = reborn
                return True
            pw.math = types.SimpleNamespace(isfinite=isfinite)
            copy_is_for(pw.independent_primitive_graph(value), before, value)
    """, 0),
    # The end of the interpreter ends each daemon thread that takes the lock
    # back (pthread_exit), unwinding it through the call it is in without the
    # lock: at the digest's wait for its hashing thread, or wherever Python
    # code the call runs lets the lock go (a digest object's update, a
    # rebound math.isfinite). Each way, in fresh interpreters that end while
    # eight daemon threads work.
    "exit/daemon threads in a digest or a copy": ("""
        import subprocess
        WORKER = textwrap.dedent('''
            import hashlib, math, sys, threading, time, types
            import kelvaroth.drummelin.qez._primitive_walk as pw
            how = sys.argv[1]
            values = [["x" * 8_000_000]]  # a form the module's own thread hashes
            call = pw.whole_body_digest
            if how == "digest, hashlib rebound":
                class Digest:  # update() lets the lock go as hashlib's does
                    def __init__(self):
                        self.inner = hashlib.sha256()
                    def update(self, data):
                        self.inner.update(data)
                    def hexdigest(self):
                        return self.inner.hexdigest()
                pw.hashlib = types.SimpleNamespace(sha256=Digest)
                values.append(["x" * 30_000] * 300)  # streamed through a JsonBuffer
            elif how == "copy, math rebound":
                def isfinite(x):
                    time.sleep(0)
                    return math.isfinite(x)
                pw.math = types.SimpleNamespace(isfinite=isfinite)
                values = [[[float(i)] * 50 + ["y" * 100] for i in range(200)]]
                call = pw.independent_primitive_graph
            calls = threading.Semaphore(0)
            def work():
                while True:
                    for value in values:
                        call(value)
                    calls.release()
            for _ in range(8):
                threading.Thread(target=work, daemon=True).start()
            for _ in range(8):
                calls.acquire()  # all of them busy, on the whole
        ''')
        runs = 2 if under_sanitizer() else 6
        hows = ["digest", "digest, hashlib rebound", "copy, math rebound"]
        if under_sanitizer():
            # The unwound thread then leaves a report of AddressSanitizer's own
            # ("CHECK failed" in asan_thread.cpp, describing a stack address),
            # with a clean exit. Most likely the unwind ends in glibc's own
            # longjmp, which the sanitizer does not see, and the redzones of
            # the streaming writer's large frames stay poisoned.
            hows.remove("digest, hashlib rebound")
        children = [(how, subprocess.Popen([sys.executable, "-c", WORKER, how],
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           text=True))
                    for how in hows for _ in range(runs)]
        failures = []
        for how, child in children:
            out, err = child.communicate(timeout=300)
            if child.returncode != 0 or out or err:
                failures.append((how, child.returncode, err[-600:]))
        assert not failures, failures
    """, 0),
    # A collection while a dict is copied (the collector runs only between
    # bytecodes, so none should come in the middle of a copy) that deletes
    # entries of the input.
    "collection/gc.callbacks delete entries of the dict being copied": ("""
        value = {("k%03d" % i): [i, [i]] for i in range(200)}
        before = clone_model(value)
        def prune(phase, info):
            if phase == "start":
                for k in list(value)[::2]:
                    value.pop(k, None)
        gc.callbacks.append(prune)
        gc.set_threshold(1)
        result = pw.independent_primitive_graph(value)
        gc.callbacks.remove(prune)
        copy_is_for(result, before, value)
    """, 0),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_python_runs_here(name):
    snippet, status = CASES[name]
    process = run_python(PRELUDE + textwrap.dedent(snippet) + '\nprint("ok")\n',
                         timeout=600 if under_sanitizer() else 120)
    output = f"stdout:\n{process.stdout[-2000:]}\nstderr:\n{process.stderr[-4000:]}"
    assert process.returncode == status, output
    assert "SystemError" not in process.stderr, output
    if status == 0:
        assert process.stdout.rstrip().endswith("ok"), output
