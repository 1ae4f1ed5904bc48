"""Timing and memory: every contender on one workload, side by side in one process.

Contenders take turns round-robin (one timed sample each per run, the starting
one rotating); a sample repeats short calls to about `Settings.sample` seconds
with the collector off. Each sample records wall time (perf_counter) and
process CPU time (process_time, every thread of the process), so a contender
that hashes on a second thread shows what it costs a machine whose cores are
shared. Each contender's calls are also watched for the threads they bring
into being (the process's tasks in /proc/self/task, before and after each of
its calls), so the report can say how many threads a call used.
"""

from __future__ import annotations

import gc
import os
import statistics
import time
import tracemalloc
from dataclasses import asdict, dataclass, field
from typing import Any, Callable

import model
from bench import workloads
from bench.checks import Checker, brief
from bench.contenders import DIGEST, FLOOR, Contender, NotApplicable, Peers, contenders
from bench.workloads import Workload


@dataclass(frozen=True)
class Settings:
    scale: int  # divides the sizes of the synthetic workloads
    budget: float  # seconds of timed samples per workload and operation
    sample: float  # target seconds per timed sample (short calls are repeated)
    min_rounds: int
    max_rounds: int


DEFAULT = Settings(scale=1, budget=6.0, sample=0.004, min_rounds=7, max_rounds=101)
QUICK = Settings(scale=50, budget=0.15, sample=0.001, min_rounds=3, max_rounds=7)


@dataclass
class Cell:
    contender: str
    status: str  # ok | mismatch | n/a | fallback | unavailable | error
    note: str = ""
    median: float | None = None  # wall seconds per call
    ratio: float | None = None  # median / our median
    samples: int = 0
    calls_per_sample: int = 0
    cpu_median: float | None = None  # process CPU seconds per call, all threads
    cpu_ratio: float | None = None  # cpu_median / our cpu_median
    floor_ratio: float | None = None  # median / the sha256 floor's median (digest only)
    cpu_floor_ratio: float | None = None  # cpu_median / the floor's cpu_median
    threads: int | None = None  # the calling thread and those its calls brought into being


@dataclass
class Row:
    workload: str
    description: str
    runs: int = 0
    cells: list[Cell] = field(default_factory=list)
    cpus: list[int] | None = None  # the processors the measuring thread was allowed

    def cell(self, name: str) -> Cell | None:
        return next((cell for cell in self.cells if cell.contender == name), None)

    @classmethod
    def from_dict(cls, data: dict) -> Row:
        return cls(**{**data, "cells": [Cell(**cell) for cell in data["cells"]]})


TASKS = "/proc/self/task"


def thread_ids() -> set[int] | None:
    """The ids of the process's threads, or None where /proc does not list them."""
    try:
        return {int(name) for name in os.listdir(TASKS)}
    except (OSError, ValueError):
        return None


class ThreadWatch:
    """The threads that came into being during one contender's calls.

    A call that hands work to a thread kept for the process makes it on first
    need, so the ids that appear across a contender's calls (its first one
    included) are the threads it used besides the calling one. A thread made
    and ended inside one call is not seen.
    """

    def __init__(self) -> None:
        self.made: set[int] | None = set()
        self._before: set[int] | None = None

    def __enter__(self) -> ThreadWatch:
        self._before = thread_ids()
        return self

    def __exit__(self, *exc: object) -> None:
        after = thread_ids()
        if self.made is None or self._before is None or after is None:
            self.made = None
        else:
            self.made |= after - self._before

    @property
    def used(self) -> int | None:
        return None if self.made is None else 1 + len(self.made)


def allowed_cpus() -> list[int] | None:
    try:
        return sorted(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return None


PINNED = 2  # processors of the pinned configuration


def pinned_cpus(allowed: list[int] | None) -> tuple[list[int] | None, str | None]:
    """The processors a pinned worker runs on (the first two allowed), or None and why there is none."""
    if allowed is None:
        return None, "this system does not say which processors the process may run on"
    if len(allowed) < PINNED:
        return None, f"only {len(allowed)} processor allowed"
    if len(allowed) == PINNED:
        return None, f"the default run already has {PINNED} processors only"
    return allowed[:PINNED], None


def sample(fn: Callable[[Any], Any], value: Any, calls: int) -> tuple[float, float]:
    """Wall and process CPU seconds per call over `calls` calls."""
    loop = range(calls)
    enabled = gc.isenabled()
    gc.disable()  # as timeit does: collector pauses would land on whichever contender runs
    try:
        cpu_start = time.process_time_ns()
        start = time.perf_counter_ns()
        for _ in loop:
            fn(value)
        stop = time.perf_counter_ns()
        cpu_stop = time.process_time_ns()
    finally:
        if enabled:
            gc.enable()
    return (stop - start) / calls / 1e9, (cpu_stop - cpu_start) / calls / 1e9


def measure(
    operation: str,
    workload: Workload,
    contenders: list[Contender],
    ours: Any,
    settings: Settings,
    done: Callable[[str], None],
) -> Row:
    """Every contender on the workload: checked once, then timed; `done` hears the finished row's label."""
    row = Row(workload.name, workload.description, cpus=allowed_cpus())
    checker = Checker(operation, workload, ours)
    value = workload.value
    timed: list[tuple[Cell, Callable, float, ThreadWatch]] = []
    for contender in contenders:
        cell = Cell(contender.name, "ok")
        row.cells.append(cell)
        try:
            fn = contender.prepare(workload)
        except NotApplicable as exc:
            cell.status, cell.note = ("unavailable" if contender.ours else "n/a"), str(exc)
            continue
        gc.collect()
        watch = ThreadWatch()
        try:
            with watch:
                start = time.perf_counter()
                result = fn(value)
                first = time.perf_counter() - start
        except NotImplementedError as exc:
            cell.status, cell.note = ("unavailable" if contender.ours else "n/a"), f"not available yet ({exc})"
            continue
        except Exception as exc:  # a peer that cannot take the value
            cell.status, cell.note = ("error" if contender.ours else "n/a"), f"raises {brief(exc)}"
            continue
        with watch:  # the check may call it again
            cell.status, cell.note = checker.judge(contender, fn, result)
        del result
        if cell.status in ("ok", "mismatch"):
            timed.append((cell, fn, first, watch))

    if timed:
        calls, per_call = [], []
        for _, fn, first, watch in timed:  # an untimed warm-up sample each, which also sizes the samples
            count = max(1, int(settings.sample / max(first, 1e-9)))
            with watch:
                seconds, _ = sample(fn, value, count)
            calls.append(max(1, int(settings.sample / max(seconds, 1e-9))))
            per_call.append(seconds)
        per_round = sum(count * seconds for count, seconds in zip(calls, per_call))
        rounds = int(settings.budget / max(per_round, 1e-9))
        rounds = max(settings.min_rounds, min(settings.max_rounds, rounds)) | 1  # odd: a true median
        walls: list[list[float]] = [[] for _ in timed]
        cpus: list[list[float]] = [[] for _ in timed]
        for round_ in range(rounds):
            for offset in range(len(timed)):
                index = (round_ + offset) % len(timed)
                _, fn, _, watch = timed[index]
                with watch:  # around the sample, not in it: sample() reads the clocks itself
                    wall, cpu = sample(fn, value, calls[index])
                walls[index].append(wall)
                cpus[index].append(cpu)
        row.runs = rounds
        for (cell, _, _, watch), count, wall_times, cpu_times in zip(timed, calls, walls, cpus):
            cell.median = statistics.median(wall_times)
            cell.cpu_median = statistics.median(cpu_times)
            cell.samples = len(wall_times)
            cell.calls_per_sample = count
            cell.threads = watch.used
    relate(row, operation)
    done(f"{operation} / {workload.name}: {row.runs} runs")
    return row


def relate(row: Row, operation: str) -> None:
    """Each timed cell's ratios to ours and, for the digest, to the sha256 floor, wall and CPU alike."""
    ours_cell = row.cells[0]
    floor = row.cell(FLOOR) if operation == DIGEST else None
    for cell in row.cells:
        if ours_cell.median and cell.median is not None:
            cell.ratio = cell.median / ours_cell.median
        if ours_cell.cpu_median and cell.cpu_median is not None:
            cell.cpu_ratio = cell.cpu_median / ours_cell.cpu_median
        if floor is not None and floor.status == "ok":
            if floor.median and cell.median is not None:
                cell.floor_ratio = cell.median / floor.median
            if floor.cpu_median and cell.cpu_median is not None:
                cell.cpu_floor_ratio = cell.cpu_median / floor.cpu_median


def peak_extra(fn: Callable[[Any], Any], value: Any) -> int:
    """Peak Python-heap bytes allocated during one call, above what was in use before it."""
    gc.collect()
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        before = tracemalloc.get_traced_memory()[0]
        result = fn(value)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    del result
    return peak - before


def takes_large_path(value: Any, depth: int = 0) -> bool:
    """Whether the digest streams this value through its 64 KiB buffer, for
    the report's path column.

    A list or tuple of more than 256 elements at the top, or reached through
    dict values of the first three dict levels, sends it down that path.
    """
    kind = type(value)
    if kind is tuple or kind is list:
        return len(value) > 256
    if kind is dict and depth <= 2:
        return any(takes_large_path(child, depth + 1) for child in value.values())
    return False


def measure_memory(workload: Workload, ours: Any, with_pure: bool) -> dict:
    from kelvaroth.drummelin.qez import _pure

    value = workload.value
    entry: dict[str, Any] = {
        "workload": workload.name,
        "form_bytes": len(model.canonical_form(value)),
        "path": "large" if takes_large_path(value) else "small",
        "ours_peak_bytes": None,
        "ours_note": "",
        "pure_python_peak_bytes": peak_extra(_pure.hexdigest, value) if with_pure else None,
    }
    if ours is None:
        entry["ours_note"] = "module not importable"
        return entry
    try:
        probe = getattr(ours, DIGEST)(value)
    except NotImplementedError:
        entry["ours_note"] = "not available yet"
        return entry
    except Exception as exc:
        entry["ours_note"] = f"raises {brief(exc)}"
        return entry
    if probe is getattr(ours, "FALLBACK", None):
        entry["ours_note"] = "FALLBACK"
        return entry
    entry["ours_peak_bytes"] = peak_extra(getattr(ours, DIGEST), value)
    return entry


def measure_workload(
    name: str,
    operations: list[str],
    settings: Settings,
    ours: Any,
    peers: Peers,
    done: Callable[[str], None],
    with_memory: bool = True,
) -> dict[str, Any]:
    """Every chosen operation, then the digest's memory, on one workload: the part a worker hands back."""
    workload = workloads.BUILDERS[name](settings.scale)
    lists = contenders(ours, peers)
    rows = {op: asdict(measure(op, workload, lists[op], ours, settings, done)) for op in operations}
    memory = measure_memory(workload, ours, with_pure=True) if with_memory and DIGEST in operations else None
    return {"workload": {"name": workload.name, "description": workload.description}, "rows": rows, "memory": memory}
