"""whole_body_digest while Python code it calls changes what it works on: an
update, the serialiser or isfinite that changes the value, or puts into the
form what the writer must still write or refuse; and a deep value on a small
thread stack. Any result, FALLBACK or exception, never a crash."""

import pytest

from digest_paths import CHUNK, RecordingHashlib
from model import DictSub, IntSub
from support import nest, run_python_report


def test_deep_value_on_a_small_stack():
    got = run_python_report(
        """
        import kelvaroth.drummelin.qez._primitive_walk as pw
        from support import SMALL_STACK, in_thread

        def build(levels):
            value = ["s" * 70000, b"\\xff" * 5000, {"k": 1.5}]
            for _ in range(levels):
                value = [value, "\\u4e2d" * 1000, b"\\x00" * 3000, {"k": -0.0}]
            return value

        deep = build(30)  # its deepest float lies 32 levels down
        large = [build(29)] + [None] * 256
        expected = [pw.whole_body_digest(deep), pw.whole_body_digest(large)]
        results = in_thread(lambda: [pw.whole_body_digest(v) for v in (deep, large)], SMALL_STACK)
        report([[r if isinstance(r, str) else repr(r) for r in answers] for answers in (results, expected)])
        """
    )
    results, expected = got
    assert results == expected
    assert all(len(r) == 64 for r in results), results


MUTATIONS = {
    "clear list": "target.clear()",
    "clear inner list": "inner.clear()",
    "shrink list": "del target[len(target) // 2:]",
    "extend list": "target.extend([[1, 2.5, 'x' * 100]] * 300)",
    "replace elements": "target[:] = [{'new': [b'x' * 10]}] * len(target)",
    "insert a cycle": "target.append(target); inner.insert(0, holder)",
    "unknown kinds": "target[:] = [{5: 'a'}, IntSub(3), DictSub(a=1), {None: 1}, object()] * 5",
    "clear dict": "holder.clear()",
    "refill dict": "holder.clear(); holder.update({str(i): [i] for i in range(500)})",
    "drop the long texts": "holder['text'] = None; inner[:] = []",
}


@pytest.mark.parametrize("mutation", MUTATIONS.values(), ids=MUTATIONS.keys())
def test_update_mutating_the_value_never_crashes(mutation):
    # Each way of feeding the digest, with the change made at the first to
    # the fourth update call (from inside json.dumps on the interpreter's
    # small path). Any result or exception will do; a crash will not.
    outcomes = run_python_report(
        f"""
        import hashlib, json
        import kelvaroth.drummelin.qez._primitive_walk as pw

        class IntSub(int):
            pass

        class DictSub(dict):
            pass

        outcomes = set()
        for path in ("large", "small", "small through json"):
            for when in range(1, 5):
                inner = ["x" * 70000, 1.5, b"\\x01" * 30000, "\\u4e2d" * 40000]
                target = [inner] * 3 + list(range(300))
                holder = {{"list": target, "text": "y" * 200000, "t": (target,)}}
                calls = []

                def mutate():
                    calls.append(None)
                    if len(calls) == when:
                        {mutation}

                class Digest:
                    def __init__(self):
                        self.real = hashlib.sha256()

                    def update(self, chunk):
                        mutate()
                        self.real.update(chunk)

                    def hexdigest(self):
                        return self.real.hexdigest()

                class Hashlib:
                    def sha256(self):
                        return Digest()

                class Json:
                    def dumps(self, obj, **kw):
                        for _ in range(when):
                            mutate()
                        return json.dumps(obj, **kw)

                pw.hashlib = Hashlib()
                pw.json = Json() if path == "small through json" else json
                value = holder if path == "large" else [holder]
                try:
                    result = pw.whole_body_digest(value)
                    outcomes.add("result" if result is not pw.FALLBACK else "fallback")
                except Exception as exc:
                    outcomes.add(type(exc).__name__)
        report(sorted(outcomes))
        """
    )
    assert outcomes  # the snippet ran every path to its end


def test_writer_rules_for_what_an_update_puts_in(pw):
    # After a flush the writer may meet anything: a dict subclass is written
    # as a dict, with its keys sorted; non-str keys go through json.dumps.
    def on_update(digest, chunk):
        if len(digest.chunks) == 1:
            value[-3:] = [DictSub(b=2, a=1), {5: "a"}, {None: 1}]

    value = ["x" * CHUNK] + [None] * 300
    recorder = RecordingHashlib(on_update)
    pw.hashlib = recorder
    pw.whole_body_digest(value)
    assert recorder.digest.data.endswith(
        b',["dict",[["a",["int",1]],["b",["int",2]]]],["dict",[[5,["str","a"]]]],["dict",[[null,["int",1]]]]]]'
    )


@pytest.mark.parametrize(
    "intruder, error, text",
    [
        (lambda: IntSub(5), TypeError, "not iterable"),
        (lambda: {float("nan"): 1}, ValueError, "Out of range float values"),
        (lambda: {object(): 1}, TypeError, "not JSON serializable"),
        (lambda: nest(1, 40), RuntimeError, "nested too deeply"),
    ],
    ids=["int subclass", "nan key", "object key", "too deep"],
)
def test_writer_failures_for_what_an_update_puts_in(pw, intruder, error, text):
    def on_update(digest, chunk):
        if len(digest.chunks) == 1:
            value[-1] = intruder()

    value = ["x" * CHUNK] + [None] * 300
    pw.hashlib = RecordingHashlib(on_update)
    with pytest.raises(error, match=text):
        pw.whole_body_digest(value)


def test_serialiser_result_must_be_bytes(pw):
    class Text:
        def encode(self):
            return "str, not bytes"

    class Json:
        def dumps(self, obj, **kwargs):
            return Text()

    def on_update(digest, chunk):
        if len(digest.chunks) == 1:
            value[-1] = {1: 2}
            pw.json = Json()

    value = ["x" * CHUNK] + [None] * 300
    pw.hashlib = RecordingHashlib(on_update)
    with pytest.raises(TypeError, match="Expected bytes, got str"):
        pw.whole_body_digest(value)


def test_isfinite_renaming_keys_during_pre_pass_never_crashes():
    # The pre-pass remembers key sizes by identity; a rebound isfinite that
    # swaps the keys of records for longer or shorter ones (freeing the old
    # key objects) must not make the writer overrun what was measured.
    outcomes = run_python_report(
        """
        import math
        import kelvaroth.drummelin.qez._primitive_walk as pw

        outcomes = set()
        for grow in (True, False):
            records = [{f"field{j}": 0.5 for j in range(8)} for _ in range(40)]
            seen = []

            def isfinite(x):
                seen.append(x)
                if len(seen) == 100:
                    for record in records:
                        keys = list(record)
                        record.clear()
                        for key in keys:
                            record[key * 40 if grow else key[:1] + key[-1]] = 0.5
                return True

            pw.math = type("M", (), {"isfinite": staticmethod(isfinite)})()
            try:
                outcomes.add(type(pw.whole_body_digest({"records": records})).__name__)
            except RuntimeError:
                outcomes.add("RuntimeError")
        report(sorted(outcomes))
        """
    )
    assert outcomes  # the snippet ran both renamings to their end
