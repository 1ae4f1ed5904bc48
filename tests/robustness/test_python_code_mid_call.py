"""Python code that runs in the middle of a call, each case in a child
interpreter: str() of a long int (the interpreter hands long conversions to
its `_pylong` module), signal handlers, another thread while the lock is let
go, a fork, the end of the interpreter, a rebound global, a collection, and
json.dumps running changed code of the json modules.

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
import builtins, gc, hashlib, json, json.encoder, os, signal, sys, textwrap, threading, time, types
sys.set_int_max_str_digits(0)
import _pylong
import kelvaroth.drummelin.qez._primitive_walk as pw
import kelvaroth.drummelin.qez._canonical_form as native_form
from model import DECLINED, canonical_form, clone_model, digest_model
from support import assert_independent_copy, child_status, under_sanitizer

KINDS = (type(None), bool, int, float, str, bytes, tuple, list, dict)

def digest_is_for(result, *answers):
    # answers: digests, or values (as they were before the code ran, as they
    # are after)
    if result is pw.FALLBACK:
        return
    answers = [a if type(a) is str or a is None else digest_model(a) for a in answers]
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

def the_interpreters_form(make):
    # The model's form of a value made by make(), which also gives what
    # str() of its long int does first, run as the model meets it.
    value, action = make()
    with pylong_replaced(pylong_doing(action)):
        try:
            return canonical_form(value)
        except LookupError:  # the model subscripts a dict that changed
            return None

def the_interpreters_way(make):
    # The same as a digest.
    form = the_interpreters_form(make)
    return None if form is None else hashlib.sha256(form).hexdigest()

BIG = 7**12000  # past the length at which str() runs _pylong

def typed_tree(item):
    # The [tag, payload] lists the module hands json.dumps.
    kind = type(item)
    if kind is float or kind is bytes:
        return ["float64" if kind is float else "bytes", item.hex()]
    if kind is list or kind is tuple:
        return [kind.__name__, [typed_tree(child) for child in item]]
    if kind is dict:
        return ["dict", [[key, typed_tree(item[key])] for key in sorted(item)]]
    return [kind.__name__, item]

def dumps_digest(value):
    # The interpreter's way: json.dumps as it now is, then sha256.
    text = json.dumps(typed_tree(value), separators=(",", ":"), allow_nan=False)
    return hashlib.sha256(text.encode()).hexdigest()

def digest_through_dumps(value):
    # whole_body_digest(value), and whether it called json.dumps
    called = []
    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_name == "dumps":
            called.append(frame)
    sys.setprofile(profile)
    try:
        result = pw.whole_body_digest(value)
    finally:
        sys.setprofile(None)
    return result, bool(called)

def digest_is_native(value):
    assert digest_through_dumps(value) == (digest_model(value), False)

def digest_is_dumps(value):
    # json.dumps now gives another text than the native form
    expected = dumps_digest(value)
    assert expected != digest_model(value)
    assert digest_through_dumps(value) == (expected, True)
"""

# name: (snippet, exit status)
CASES = {
    # str() of a long int runs Python code: the walk must hold what it reads.
    "long int/clears the dict or the list being written": (
        """
        for victim_of in (lambda: {"a": BIG, "b" * 40: ["x" * 50, ["y" * 60]]},
                          lambda: [BIG, "x" * 50, ["y" * 60], {"k" * 30: "v" * 40}]):
            def make():
                victim = victim_of()
                return [victim], victim.clear
            value, clear = make()
            before = canonical_form(value)
            with pylong_replaced(pylong_doing(clear)):
                result = pw.whole_body_digest(value)
            digest_is_for(result, hashlib.sha256(before).hexdigest(), value, the_interpreters_way(make))
            value, clear = make()
            with pylong_replaced(pylong_doing(clear)):
                form = native_form.canonical_form(value)
            assert form in (None, before, canonical_form(value), the_interpreters_form(make)), form
    """,
        0,
    ),
    "long int/another thread replaces the value meanwhile": (
        """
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
    """,
        0,
    ),
    # What a signal handler raises propagates.
    "signal/KeyboardInterrupt in a long int's conversion": (
        """
        def interrupt(signum, frame):
            raise KeyboardInterrupt
        signal.signal(signal.SIGALRM, interrupt)
        value = [{"a": 7**1_000_000}]
        for call in (pw.whole_body_digest, native_form.canonical_form):
            signal.setitimer(signal.ITIMER_REAL, 0.05)
            try:
                call(value)
            except KeyboardInterrupt:
                pass
            else:
                raise AssertionError("the interrupt was lost")
    """,
        0,
    ),
    "signal/sys.exit in a long int's conversion": (
        """
        signal.signal(signal.SIGALRM, lambda signum, frame: sys.exit(3))
        value = [{"a": 7**1_000_000}]
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        pw.whole_body_digest(value)
        print("ok")  # not reached: the exit propagates
    """,
        3,
    ),
    # Ctrl-C in a long walk that calls no Python code: the walk stops, and
    # the handler runs inside the call (its traceback shows the module's
    # entry), not once the call is over.
    "signal/Ctrl-C during a long digest or copy": (
        """
        import subprocess, traceback
        # A process started in the background by a shell ignores SIGINT.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        def interrupted_inside(call, entries=True):
            # One SIGINT per attempt, sent by another process while the call
            # runs; one that lands outside the call is caught and the
            # attempt made again. Without traceback entries of its own, a
            # call stopped inside is one that did not return.
            for attempt in range(10):
                try:
                    # Started first and told when to send it, so that a
                    # loaded machine's process start does not delay it.
                    killer = subprocess.Popen(
                        [sys.executable, "-c", "import os, signal, sys, time; sys.stdin.readline(); "
                         "time.sleep(0.02); os.kill(%d, signal.SIGINT)" % os.getpid()],
                        stdin=subprocess.PIPE)
                    returned = []
                    try:
                        killer.stdin.write(b"now\\n")
                        killer.stdin.flush()
                        returned.append(call())
                        killer.wait()
                        time.sleep(0.2)  # where a signal left for later is handled
                    except KeyboardInterrupt as exc:
                        killer.wait()
                        names = [frame.name for frame in traceback.extract_tb(exc.__traceback__)]
                        if any(name.startswith(pw.__name__ + ".") for name in names):
                            return
                        if not entries and not returned:
                            return
                except KeyboardInterrupt:
                    killer.wait()
            raise AssertionError("Ctrl-C was handled only once the call was over")
        text = ["x" * 1000] * 1_000_000
        interrupted_inside(lambda: pw.whole_body_digest(text))  # one validating pass
        shared = text[:500_000]
        interrupted_inside(lambda: pw.whole_body_digest([shared, shared]))  # pre-pass and writer
        # The form is held whole: a fifth of the text, about 200 MB of form.
        interrupted_inside(lambda: native_form.canonical_form(text[:200_000]), entries=False)
        interrupted_inside(lambda: native_form.canonical_form([shared[:100_000]] * 2), entries=False)
        del text, shared
        lists = [[i] for i in range(2_000_000)]
        interrupted_inside(lambda: pw.independent_primitive_graph(lists))  # copied in one pass
        del lists
        lists = [[0]] * 2_000_000
        interrupted_inside(lambda: pw.independent_primitive_graph(lists))  # measured, then cloned
    """,
        0,
    ),
    # A fork from Python code on the digesting thread: both processes finish.
    "fork/in a long int's conversion, large form (one pass; two passes)": (
        """
        shared = ["y" * 1_500_000]
        for value in (["x" * 3_000_000, BIG], [shared, shared, BIG]):
            forked = []
            def fork():
                if not forked:
                    forked.append(os.fork())
            answer = digest_model(value)
            with pylong_replaced(pylong_doing(fork)):
                result = pw.whole_body_digest(value)
            if forked[0] == 0:
                os._exit(0 if result == answer else 1)
            assert child_status(forked[0]) == 0
            assert result == answer
    """,
        0,
    ),
    # json.dumps, called with separators and allow_nan, builds its encoder
    # from json.JSONEncoder, whose methods read json.encoder globals and
    # builtins: a change to any of them must turn the digest to json.dumps,
    # and undoing it must bring the native form back.
    "json/JSONEncoder rebound to a subclass": (
        """
        value = {"k": ["text", 1, None]}
        class Upper(json.JSONEncoder):
            def encode(self, o):
                return super().encode(o).upper()
        real = json.JSONEncoder
        json.JSONEncoder = Upper
        digest_is_dumps(value)
        json.JSONEncoder = real
        digest_is_native(value)
    """,
        0,
    ),
    "json/JSONEncoder changed, restored, changed again": (
        """
        value = ["a", [1, 2]]
        real = json.JSONEncoder.encode
        json.JSONEncoder.encode = lambda self, o: real(self, o).replace(",", ", ")
        digest_is_dumps(value)
        json.JSONEncoder.encode = real
        digest_is_native(value)
        def __getattribute__(self, name):
            found = object.__getattribute__(self, name)
            return ";" if name == "item_separator" else found
        json.JSONEncoder.__getattribute__ = __getattribute__
        digest_is_dumps(value)
        del json.JSONEncoder.__getattribute__
        digest_is_native(value)
    """,
        0,
    ),
    "json/a keyword default of dumps, in place and replaced": (
        """
        value = {"\u00e9": "snow \u2603 \U0001d11e"}
        defaults = json.dumps.__kwdefaults__
        defaults["ensure_ascii"] = False
        digest_is_dumps(value)
        defaults["ensure_ascii"] = True
        digest_is_native(value)
        json.dumps.__kwdefaults__ = dict(defaults, ensure_ascii=False)
        digest_is_dumps(value)
        json.dumps.__kwdefaults__ = defaults
        digest_is_native(value)
    """,
        0,
    ),
    "json/the escaper json.encoder binds replaced": (
        """
        value = ["caf\u00e9", {"\u00fc": 1}]
        real = json.encoder.encode_basestring_ascii
        json.encoder.encode_basestring_ascii = json.encoder.encode_basestring
        digest_is_dumps(value)
        json.encoder.encode_basestring_ascii = real
        digest_is_native(value)
    """,
        0,
    ),
    "json/builtins: another name costs nothing, isinstance is read": (
        """
        value = ["a", 2]
        builtins._ = value
        digest_is_native(value)
        real = builtins.isinstance
        asked = []
        def isinstance(item, kinds):
            asked.append(kinds)
            return real(item, kinds)
        builtins.isinstance = isinstance
        assert digest_through_dumps(value) == (digest_model(value), True)
        assert asked
        builtins.isinstance = real
        digest_is_native(value)
    """,
        0,
    ),
    # A key order remembered by the keys' addresses must not outlive them:
    # digest.update frees dicts already written and makes keys that take
    # their addresses, in the same insertion order, for dicts still to come.
    "update/keys of freed dicts reborn at their addresses": (
        """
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
    """,
        0,
    ),
    # A memo entry kept by address must not outlive its container: a rebound
    # math.isfinite frees a memoised list and makes one holding a set, held
    # twice as the freed one was, at the freed address.
    "isfinite/memoised list freed and reborn holding a set": (
        """
        for attempt in range(40):
            for function in (pw.independent_primitive_graph, pw.whole_body_digest):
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
                result = function(value)
                if function is pw.whole_body_digest:
                    digest_is_for(result, before, value)
                else:
                    copy_is_for(result, before, value)
    """,
        0,
    ),
    # What a rebound math.isfinite adds to a part already measured is not
    # copied as if it were a scalar.
    "isfinite/adds a set or a key that is not a str to what was measured": (
        """
        for spoil in (lambda value: value[0].append(set()),
                      lambda value: value[1].__setitem__(1, "one"),
                      lambda value: value[2][0].append(float)):
            value = [[1, 2], {"a": 1}, ([3],), 1.5]
            before = clone_model(value)
            def isfinite(x):
                spoil(value)
                return True
            pw.math = types.SimpleNamespace(isfinite=isfinite)
            try:
                result = pw.independent_primitive_graph(value)
            except RuntimeError as error:
                assert str(error) == "value changed while it was being copied", error
            else:
                copy_is_for(result, before, value)
    """,
        0,
    ),
    # The end of the interpreter ends each daemon thread that takes the lock
    # back (pthread_exit), unwinding it through the call it is in without the
    # lock: at the digest's wait for its hashing thread, or wherever Python
    # code the call runs lets the lock go (a digest object's update, a
    # rebound math.isfinite). Each way, in fresh interpreters that end while
    # eight daemon threads work.
    "exit/daemon threads in a digest or a copy": (
        """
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
        if b"libstdc++.so" not in open(pw.__file__, "rb").read():
            # A build with its C++ runtime inside (the release wheel) has an
            # unwinder of its own, which cannot take part in the unwind that
            # ends the thread inside Python code the call runs; only the
            # call's own path is checked there.
            hows = ["digest"]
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
    """,
        0,
    ),
    # A collection while a dict is copied (the collector runs only between
    # bytecodes, so none should come in the middle of a copy) that deletes
    # entries of the input.
    "collection/gc.callbacks delete entries of the value": (
        """
        for function in (pw.independent_primitive_graph, pw.whole_body_digest):
            value = {("k%03d" % i): [i, [i], {"x": [i]}] for i in range(200)}
            before = clone_model(value)
            def prune(phase, info):
                if phase == "start":
                    for k in list(value)[::2]:
                        value.pop(k, None)
            gc.callbacks.append(prune)
            gc.set_threshold(1)
            result = function(value)
            gc.set_threshold(700)
            gc.callbacks.remove(prune)
            if function is pw.whole_body_digest:
                digest_is_for(result, before, value)
            else:
                copy_is_for(result, before, value)
    """,
        0,
    ),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_python_runs_here(name):
    snippet, status = CASES[name]
    process = run_python(
        PRELUDE + textwrap.dedent(snippet) + '\nprint("ok")\n', timeout=600 if under_sanitizer() else 120
    )
    output = f"stdout:\n{process.stdout[-2000:]}\nstderr:\n{process.stderr[-4000:]}"
    assert process.returncode == status, output
    assert "SystemError" not in process.stderr, output
    if status == 0:
        assert process.stdout.rstrip().endswith("ok"), output
