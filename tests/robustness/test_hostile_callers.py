"""Hostile callers (see hostile_cases.py), each case in a child interpreter.

The cases run a few at a time in child processes, several at once; when one
crashes, the case it was in is recorded as crashed and the rest go on in a new
process.
"""

import json
import os
from concurrent.futures import ThreadPoolExecutor

import pytest

import hostile_cases
from support import run_python

NAMES = sorted(hostile_cases.CASES)
MAX_BLOCKS = 64  # growth over hostile_cases.RUNS repetitions of a case
MAX_OBJECTS = 8
MAX_TRACED = 32 * 1024  # one lost input of a large case is over 100 KiB
PER_PROCESS = 5  # cases per child: small batches keep the workers evenly loaded

# Cases whose outcomes are known exactly.
EXPECTED = {
    "globals/FALLBACK found in builtins": ["marker", "marker"],
    "buffer/subclass with a finaliser": ["finalisers ran 2"],
    "buffer/subclass that resurrects itself": ["revived 1", "raised TypeError", "finalisers ran 2"],
    "buffer/pickling and copying refused": ["raised TypeError"] * 16,
    "memory/digest/while the module adds its traceback entries": ["the error stays"],
}


def run_chunk(names):
    """Runs names in order, in as many processes as crashes need."""
    results = {}
    remaining = list(names)
    while remaining:
        process = run_python("import sys, hostile_cases; hostile_cases.main(sys.argv[1:])", *remaining)
        started = None
        for line in process.stdout.splitlines():
            try:
                record = json.loads(line)
            except ValueError:
                continue
            if "start" in record:
                started = record["start"]
            elif "done" in record:
                results[record["done"]] = record
                started = None
        failure = {"crashed": process.returncode, "stderr": process.stderr[-4000:]}
        if started is not None:
            results[started] = failure
        elif process.returncode != 0:  # outside any case: nothing more can run
            results.update((name, failure) for name in remaining if name not in results)
        remaining = [name for name in remaining if name not in results]
    return results


@pytest.fixture(scope="module")
def hostile_results():
    workers = max(1, min(8, (os.cpu_count() or 2) // 2))
    # The failing-allocation cases take longest by far: started first, none of
    # them is left running alone at the end.
    order = sorted(NAMES, key=lambda name: not name.startswith("memory/"))
    chunks = [order[i : i + PER_PROCESS] for i in range(0, len(order), PER_PROCESS)]
    results = {}
    with ThreadPoolExecutor(workers) as pool:
        for part in pool.map(run_chunk, chunks):
            results.update(part)
    return results


@pytest.mark.parametrize("name", NAMES)
def test_hostile_case(hostile_results, name):
    record = hostile_results[name]
    assert "crashed" not in record, f"crashed with status {record['crashed']}:\n{record['stderr']}"
    outcomes = record["outcomes"]
    bad = [o for o in outcomes if o.startswith(("BROKEN", "HARNESS"))]
    assert not bad, outcomes
    if name in EXPECTED:
        assert outcomes == EXPECTED[name]
    growth = record["growth"]
    assert growth["refs"] == [0, 0, 0, 0], growth  # FALLBACK, shared elements, the module
    assert growth["objects"] <= MAX_OBJECTS, growth
    assert growth["blocks"] <= MAX_BLOCKS, growth
    assert growth["traced"] <= MAX_TRACED, growth
