"""Many threads at once, and threads with small stacks."""

import threading
import time

import pytest

import kelvaroth.drummelin.qez._primitive_walk as pw
import model
from support import SMALL_STACK, assert_independent_copy, in_thread

SECONDS = 2.0
THREADS = 8


def deep_value(levels, around, scale=50):
    """`levels` nested lists, each also holding bytes and long strings."""
    value = around
    for level in range(levels):
        value = [
            b"\x00\xffbytes %d" % level * scale,
            "long text \u00e9\U0001d11e %d " % level * 4 * scale,
            value,
            "tail %d" % level + '"\\' * 6 * scale,
        ]
    return value


SHARED = {
    "small": {"a": [1, 2.5, None, True], "b": ("x" * 100, b"\x01" * 100), "c": {"d": [[-(2**90)]]}},
    "large": [i * 1.25 if i % 3 else "item %d \u2603" % i for i in range(2000)],
    "declined": [1, {1: 2}],
    "deep": deep_value(31, "bottom"),
    "shared": [[1.5] * 10] * 300,
}


def answers():
    return {
        name: (pw.whole_body_digest(value), pw.independent_primitive_graph(value)) for name, value in SHARED.items()
    }


def test_threads_agree_with_one_thread():
    expected = answers()
    assert expected["declined"] == (pw.FALLBACK, pw.FALLBACK)
    for name, value in SHARED.items():
        if name != "declined":
            assert expected[name][0] == model.digest_model(value)
    failures = []
    rounds = [0] * THREADS
    stop = time.monotonic() + SECONDS
    start = threading.Barrier(THREADS)

    def work(index):
        start.wait()
        try:
            while time.monotonic() < stop:
                for name, value in SHARED.items():
                    digest = pw.whole_body_digest(value)
                    copy = pw.independent_primitive_graph(value)
                    if digest != expected[name][0]:
                        failures.append((index, name, "digest", digest))
                    if name == "declined":
                        if copy is not pw.FALLBACK:
                            failures.append((index, name, "copy", copy))
                    elif copy != value or copy is value:
                        failures.append((index, name, "copy", "not an equal new copy"))
                rounds[index] += 1
        except BaseException as exc:  # noqa: BLE001 - reported below
            failures.append((index, "raised", repr(exc)))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures, failures[:5]
    assert all(rounds), rounds


@pytest.mark.parametrize(
    "value",
    [
        deep_value(32, "bottom"),  # small path, innermost strings at depth 32
        [deep_value(31, "bottom")] + ["x"] * 300,  # large path: streamed
        {"k": [deep_value(29, {"key": b"\x00"}, scale=1)] * 257},  # large through a dict, shared
    ],
    ids=["small path", "large path", "large through a dict"],
)
def test_small_stack_thread(value):
    digest, copy = in_thread(lambda: (pw.whole_body_digest(value), pw.independent_primitive_graph(value)), SMALL_STACK)
    assert digest == model.digest_model(value)
    assert_independent_copy(copy, value)
