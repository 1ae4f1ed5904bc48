"""independent_primitive_graph while Python code it calls (a rebound
math.isfinite, a finaliser the collector runs) changes the value it copies:
any result, FALLBACK or exception, never a crash."""

from support import run_python_report

MUTATIONS = """
import gc
import types
import kelvaroth.drummelin.qez._primitive_walk as pw
from support import doubling_chain

def scenario(make_value, change):
    value = make_value()
    def isfinite(x):
        change(value)
        return True
    pw.math = types.SimpleNamespace(isfinite=isfinite)
    try:
        result = pw.independent_primitive_graph(value)
        outcome = "fallback" if result is pw.FALLBACK else type(result).__name__
    except Exception as exc:
        outcome = type(exc).__name__
    finally:
        pw.math = __import__("math")
    return outcome

SCENARIOS = [
    (lambda: [1.5, [1, 2], {"a": [3]}], lambda v: v.clear()),
    (lambda: [[1.5, 2.5, [3]], 4.5], lambda v: v.clear()),
    (lambda: [[1], 1.5], lambda v: v[0].append(v)),
    (lambda: [{"a": [1]}, 1.5], lambda v: v[0]["a"].append(v[0])),
    (lambda: [[], 1.5], lambda v: v[0].append(doubling_chain(30))),
    (lambda: [{"a": 1}, 1.5], lambda v: v[0].update({1: set(), 2: [v]})),
    (lambda: {"a": 1.5, "b": [1], "c": 2.5, "d": {"e": 3.5}}, lambda v: v.clear()),
    (lambda: {"a": [1.5, 2.5], "b": [1]}, lambda v: v.update({str(i): [i] for i in range(100)})),
    (lambda: [(1.5, [2]), 2.5], lambda v: v[0][1].clear()),
    (lambda: [1.5, 2.5, 3.5], lambda v: v.extend(range(10_000))),
    (lambda: [1.5, 2.5, 3.5], lambda v: v.__setitem__(slice(None), [set()] * 3)),
    (lambda: [[[1.5]], [[2.5]]], lambda v: v.pop(0) if v else None),
]
"""


def test_value_changed_by_isfinite_during_the_call():
    outcome = run_python_report(
        MUTATIONS + "report([[scenario(make, change) for make, change in SCENARIOS] for _ in range(3)])"
    )
    allowed = {"list", "dict", "fallback", "RuntimeError"}
    for run in outcome:
        assert set(run) <= allowed, run
    assert outcome[0][2] == "RuntimeError"  # a cycle made after its walk
    assert outcome[0][4] == "RuntimeError"  # 2**30 containers added after the walk


def test_value_changed_by_del_during_the_call():
    outcome = run_python_report(
        """
        import gc
        import types
        import kelvaroth.drummelin.qez._primitive_walk as pw

        class Saboteur:
            def __init__(self, target):
                self.target = target
                self.cycle = self
            def __del__(self):
                self.target.clear()
                self.target.append([self.target])

        outcomes = []
        for threshold in (1, 0):
            for _ in range(20):
                value = [[1.5, [2, {"a": 2.5}]], 3.5, {"b": [4.5]}]
                gc.disable()
                Saboteur(value)
                Saboteur(value[0])
                Saboteur(value[2]["b"])
                if threshold:
                    gc.set_threshold(1)
                    gc.enable()
                    isfinite = lambda x: [[x]] is not None  # allocates, so the collector runs
                else:
                    isfinite = lambda x: gc.collect() >= 0
                pw.math = types.SimpleNamespace(isfinite=isfinite)
                try:
                    result = pw.independent_primitive_graph(value)
                    outcomes.append("fallback" if result is pw.FALLBACK else type(result).__name__)
                except Exception as exc:
                    outcomes.append(type(exc).__name__)
                gc.enable()
        report(sorted(set(outcomes)))
        """
    )
    assert set(outcome) <= {"list", "fallback", "RuntimeError"}
