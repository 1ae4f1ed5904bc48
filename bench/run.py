#!/usr/bin/env python3
"""Benchmark of whole_body_digest and independent_primitive_graph against their peers.

Each workload is measured in a fresh process, every contender side by side in
it: they take turns round-robin (one timed sample each per run, the starting
one rotating), and the table shows each one's median time per call and its
ratio to ours (contender time / our time: above 1 means ours is faster). Each
contender's first result is checked: copies must equal the input kind for kind,
and our digest must equal the typed digest computed in Python. The figures also
go to bench/results/latest.json; --plot draws the ratios into
bench/results/ratios.png. The exit status is 1 when a check failed.
"""

from __future__ import annotations

import argparse
import copy
import datetime
import gc
import hashlib
import importlib.metadata
import json
import marshal
import os
import pickle
import platform
import statistics
import subprocess
import sys
import time
import tracemalloc
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Any, Callable

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
for entry in (str(HERE), str(ROOT)):  # the in-place build lives in the checkout
    if entry not in sys.path:
        sys.path.insert(0, entry)

import reference  # noqa: E402
import workloads  # noqa: E402

RESULTS = HERE / "results"
MODULE = "kelvaroth.drummelin.qez._primitive_walk"
GRAPH = "independent_primitive_graph"
DIGEST = "whole_body_digest"
BUFFER = 65536
SMALL_CHANGE = 1024  # bytes of fixed per-call objects allowed beside the small path's form


@dataclass
class Settings:
    scale: int  # divides the sizes of the synthetic workloads
    budget: float  # seconds of timed samples per workload and operation
    sample: float  # target seconds per timed sample (short calls are repeated)
    min_rounds: int
    max_rounds: int


DEFAULT = Settings(scale=1, budget=6.0, sample=0.004, min_rounds=7, max_rounds=101)
QUICK = Settings(scale=50, budget=0.15, sample=0.001, min_rounds=3, max_rounds=7)


class NotApplicable(Exception):
    """The contender cannot take part on this workload (missing, or the value does not survive it)."""


@dataclass
class Contender:
    name: str
    legend: str
    prepare: Callable[[workloads.Workload], Callable[[Any], Any]]
    ours: bool = False


@dataclass
class Cell:
    contender: str
    status: str  # ok | mismatch | n/a | fallback | unavailable | error
    note: str = ""
    median: float | None = None  # seconds per call
    ratio: float | None = None  # median / our median
    samples: int = 0
    calls_per_sample: int = 0


@dataclass
class Row:
    workload: str
    description: str
    runs: int = 0
    cells: list[Cell] = field(default_factory=list)

    def cell(self, name: str) -> Cell | None:
        return next((cell for cell in self.cells if cell.contender == name), None)


# ---------------------------------------------------------------------------
# Checks


def first_difference(a, b, path: str = "value") -> str | None:
    """Where `b` is not an exact copy of `a` (kinds included), or None."""
    kind = type(a)
    if type(b) is not kind:
        return f"{path}: {kind.__name__} became {type(b).__name__}"
    if kind is dict:
        if list(a) != list(b):
            return f"{path}: keys differ" if a.keys() != b.keys() else f"{path}: key order changed"
        for key, child in a.items():
            problem = first_difference(child, b[key], f"{path}[{key!r}]")
            if problem:
                return problem
        return None
    if kind is list or kind is tuple:
        if len(a) != len(b):
            return f"{path}: length {len(a)} became {len(b)}"
        for index, (x, y) in enumerate(zip(a, b)):
            problem = first_difference(x, y, f"{path}[{index}]")
            if problem:
                return problem
        return None
    if kind is float:
        return None if a.hex() == b.hex() else f"{path}: {a!r} became {b!r}"
    return None if a == b else f"{path}: {a!r:.40} became {b!r:.40}"


def _containers(value, found: set) -> None:
    kind = type(value)
    if kind is dict or kind is list or (kind is tuple and value):
        found.add(id(value))
        for child in value.values() if kind is dict else value:
            _containers(child, found)


def independence_problem(original, result) -> str | None:
    """What breaks 'every container new and held once, every scalar and key shared', or None."""
    inputs: set = set()
    _containers(original, inputs)
    seen: set = set()

    def walk(a, b, path):
        kind = type(b)
        if kind is dict or kind is list or (kind is tuple and b):
            if id(b) in inputs:
                return f"{path}: the input's own {kind.__name__} is in the copy"
            if id(b) in seen:
                return f"{path}: one {kind.__name__} is held twice in the copy"
            seen.add(id(b))
            if kind is dict:
                for (key, x), (copied_key, y) in zip(a.items(), b.items()):
                    if copied_key is not key:
                        return f"{path}: key {key!r} was copied"
                    problem = walk(x, y, f"{path}[{key!r}]")
                    if problem:
                        return problem
            else:
                for index, (x, y) in enumerate(zip(a, b)):
                    problem = walk(x, y, f"{path}[{index}]")
                    if problem:
                        return problem
            return None
        if kind is tuple:
            return None
        return None if a is b else f"{path}: the scalar {a!r:.40} was copied"

    return walk(original, result, "value")


def reversed_dicts(value, memo: dict | None = None):
    """The same value with every dict's insertion order reversed (sharing kept)."""
    memo = {} if memo is None else memo
    kind = type(value)
    if kind is not dict and kind is not list and kind is not tuple:
        return value
    done = memo.get(id(value))
    if done is not None:
        return done
    if kind is dict:
        result: Any = {key: reversed_dicts(value[key], memo) for key in reversed(value)}
    else:
        result = kind(reversed_dicts(child, memo) for child in value)
    memo[id(value)] = result
    return result


def has_dict(value) -> bool:
    kind = type(value)
    if kind is dict:
        return True
    if kind is list or kind is tuple:
        return any(has_dict(child) for child in value)
    return False


def _brief(exc: BaseException) -> str:
    text = f"{type(exc).__name__}: {exc}"
    return text if len(text) <= 70 else text[:67] + "..."


# ---------------------------------------------------------------------------
# Contenders


def _optional(name: str):
    try:
        return __import__(name)
    except ImportError:
        return None


def _version(distribution: str) -> str | None:
    try:
        return importlib.metadata.version(distribution)
    except importlib.metadata.PackageNotFoundError:
        return None


class Peers:
    """The peer libraries, each None when it is not installed."""

    def __init__(self) -> None:
        self.orjson = _optional("orjson")
        self.msgspec = _optional("msgspec")
        if self.msgspec is not None:
            import msgspec.json
            import msgspec.msgpack  # noqa: F401
        self.copium = _optional("copium")
        self.stablehash = _optional("stablehash")
        self.notes: list[str] = []
        if self.copium is not None:
            # copium can patch copy.deepcopy at start-up; measure the stdlib one.
            try:
                import copium.patch

                if copium.patch.enabled():
                    copium.patch.disable()
                    self.notes.append("copium had patched copy.deepcopy; the patch was undone for this run")
            except (ImportError, AttributeError):
                pass
        if copy.deepcopy.__module__ != "copy":
            self.notes.append(f"copy.deepcopy is {copy.deepcopy!r}, not the standard library's")
        for name, module in (("orjson", self.orjson), ("msgspec", self.msgspec), ("copium", self.copium),
                             ("stablehash", self.stablehash)):
            if module is None:
                self.notes.append(f"{name} is not installed (pip install -r requirements/bench.txt); its column is n/a")

    def versions(self) -> dict[str, str | None]:
        names = ("orjson", "msgspec", "copium", "stablehash", "matplotlib")
        return {name: _version(name) for name in names}


def _needs(module, name: str):
    if module is None:
        raise NotApplicable(f"{name} is not installed")
    return module


def graph_contenders(ours, peers: Peers) -> list[Contender]:
    def ours_fn(workload):
        if ours is None:
            raise NotApplicable("module not importable")
        return getattr(ours, GRAPH)

    def copium_fn(workload):
        return _needs(peers.copium, "copium").deepcopy

    def orjson_fn(workload):
        orjson = _needs(peers.orjson, "orjson")
        return lambda v: orjson.loads(orjson.dumps(v))

    def msgpack_fn(workload):
        msgspec = _needs(peers.msgspec, "msgspec")
        encode, decode = msgspec.msgpack.Encoder().encode, msgspec.msgpack.Decoder().decode
        return lambda v: decode(encode(v))

    return [
        Contender("ours", f"{GRAPH}(v)", ours_fn, ours=True),
        Contender("copy.deepcopy", "copy.deepcopy(v)", lambda w: copy.deepcopy),
        Contender("copium", "copium.deepcopy(v)", copium_fn),
        Contender("pickle", "pickle.loads(pickle.dumps(v, 5))", lambda w: lambda v: pickle.loads(pickle.dumps(v, 5))),
        Contender("marshal", "marshal.loads(marshal.dumps(v))", lambda w: lambda v: marshal.loads(marshal.dumps(v))),
        Contender("orjson", "orjson.loads(orjson.dumps(v))", orjson_fn),
        Contender("msgpack", "msgspec.msgpack Decoder().decode(Encoder().encode(v))", msgpack_fn),
    ]


def digest_contenders(ours, peers: Peers) -> list[Contender]:
    sha256 = hashlib.sha256

    def ours_fn(workload):
        if ours is None:
            raise NotApplicable("module not importable")
        return getattr(ours, DIGEST)

    def json_fn(workload):
        dumps = json.dumps
        return lambda v: sha256(dumps(v, sort_keys=True, separators=(",", ":")).encode()).hexdigest()

    def orjson_fn(workload):
        orjson = _needs(peers.orjson, "orjson")
        dumps, option = orjson.dumps, orjson.OPT_SORT_KEYS
        return lambda v: sha256(dumps(v, option=option)).hexdigest()

    def msgspec_fn(workload):
        msgspec = _needs(peers.msgspec, "msgspec")
        encode = msgspec.json.Encoder(order="sorted").encode
        return lambda v: sha256(encode(v)).hexdigest()

    def stablehash_fn(workload):
        stablehash = _needs(peers.stablehash, "stablehash").stablehash
        return lambda v: stablehash(v, algorithm="sha256").hexdigest()

    def floor_fn(workload):
        form = reference.canonical_form(workload.value)
        return lambda v: sha256(form).hexdigest()

    return [
        Contender("ours", f"{DIGEST}(v)", ours_fn, ours=True),
        Contender("json.dumps", "sha256(json.dumps(v, sort_keys=True, separators=(',', ':')).encode())", json_fn),
        Contender("orjson", "sha256(orjson.dumps(v, option=OPT_SORT_KEYS))", orjson_fn),
        Contender("msgspec", "sha256(msgspec.json.Encoder(order='sorted').encode(v))", msgspec_fn),
        Contender("stablehash", "stablehash(v, algorithm='sha256') (type-tagged, pure Python)", stablehash_fn),
        Contender("pure-Python", "the same typed digest in Python: typed object form + json.dumps",
                  lambda w: reference.typed_digest),
        Contender("sha256 floor", "sha256(form).hexdigest() over the canonical form computed beforehand", floor_fn),
    ]


# ---------------------------------------------------------------------------
# Measuring


def _sample(fn, value, calls: int) -> float:
    loop = range(calls)
    enabled = gc.isenabled()
    gc.disable()  # as timeit does: collector pauses would land on whichever contender runs
    try:
        start = time.perf_counter_ns()
        for _ in loop:
            fn(value)
        stop = time.perf_counter_ns()
    finally:
        if enabled:
            gc.enable()
    return (stop - start) / calls / 1e9


class Checker:
    """Judges a contender's first result on a workload: ok, mismatch (timed, flagged) or n/a."""

    def __init__(self, operation: str, workload: workloads.Workload, ours) -> None:
        self.operation = operation
        self.workload = workload
        self.fallback = getattr(ours, "FALLBACK", None) if ours is not None else None
        self.expected = None
        self.reversed = None
        if operation == DIGEST:
            self.expected = reference.typed_digest(workload.value)
            if has_dict(workload.value):
                self.reversed = reversed_dicts(workload.value)

    def judge(self, contender: Contender, fn, result) -> tuple[str, str]:
        value = self.workload.value
        if contender.ours and self.fallback is not None and result is self.fallback:
            return "fallback", "returned FALLBACK"
        if self.operation == GRAPH:
            problem = first_difference(value, result)
            if problem:
                return ("mismatch" if contender.ours else "n/a"), f"the value does not survive: {problem}"
            if contender.ours:
                problem = independence_problem(value, result)
                if problem:
                    return "mismatch", f"not an independent copy: {problem}"
            return "ok", ""
        if contender.ours or contender.name in ("pure-Python", "sha256 floor"):
            if result != self.expected:
                shown = f"{result[:16]}..." if isinstance(result, str) else f"{result!r:.40}"
                return "mismatch", f"gives {shown} where the typed digest is {self.expected[:16]}..."
        if self.reversed is not None and not contender.name.startswith("sha256"):
            again = fn(self.reversed)
            if again != result:
                return "mismatch", "digest depends on dict insertion order"
        return "ok", ""


def measure(operation: str, workload: workloads.Workload, contenders: list[Contender], ours,
            settings: Settings, progress) -> Row:
    row = Row(workload.name, workload.description)
    checker = Checker(operation, workload, ours)
    value = workload.value
    timed: list[tuple[Cell, Callable, float]] = []
    for contender in contenders:
        cell = Cell(contender.name, "ok")
        row.cells.append(cell)
        try:
            fn = contender.prepare(workload)
        except NotApplicable as exc:
            cell.status, cell.note = ("unavailable" if contender.ours else "n/a"), str(exc)
            continue
        gc.collect()
        start = time.perf_counter()
        try:
            result = fn(value)
        except NotImplementedError as exc:
            cell.status, cell.note = ("unavailable" if contender.ours else "n/a"), f"not available yet ({exc})"
            continue
        except Exception as exc:  # a peer that cannot take the value
            cell.status, cell.note = ("error" if contender.ours else "n/a"), f"raises {_brief(exc)}"
            continue
        first = time.perf_counter() - start
        cell.status, cell.note = checker.judge(contender, fn, result)
        del result
        if cell.status in ("ok", "mismatch"):
            timed.append((cell, fn, first))

    if timed:
        calls, per_call = [], []
        for _, fn, first in timed:  # an untimed warm-up sample each, which also sizes the samples
            count = max(1, int(settings.sample / max(first, 1e-9)))
            seconds = _sample(fn, value, count)
            calls.append(max(1, int(settings.sample / max(seconds, 1e-9))))
            per_call.append(seconds)
        per_round = sum(count * seconds for count, seconds in zip(calls, per_call))
        rounds = int(settings.budget / max(per_round, 1e-9))
        rounds = max(settings.min_rounds, min(settings.max_rounds, rounds)) | 1  # odd: a true median
        samples: list[list[float]] = [[] for _ in timed]
        for round_ in range(rounds):
            for offset in range(len(timed)):
                index = (round_ + offset) % len(timed)
                samples[index].append(_sample(timed[index][1], value, calls[index]))
        row.runs = rounds
        for (cell, _, _), count, times in zip(timed, calls, samples):
            cell.median = statistics.median(times)
            cell.samples = len(times)
            cell.calls_per_sample = count
    ours_cell = row.cells[0]
    if ours_cell.median:
        for cell in row.cells:
            if cell.median is not None:
                cell.ratio = cell.median / ours_cell.median
    progress(f"  {operation} / {workload.name}: {row.runs} runs")
    return row


def peak_extra(fn, value) -> int:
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


def measure_memory(workload: workloads.Workload, ours, with_reference: bool) -> dict:
    value = workload.value
    entry: dict[str, Any] = {
        "workload": workload.name,
        "form_bytes": len(reference.canonical_form(value)),
        "path": "large" if reference.takes_large_path(value) else "small",
        "ours_peak_bytes": None,
        "ours_note": "",
        "pure_python_peak_bytes": peak_extra(reference.typed_digest, value) if with_reference else None,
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
        entry["ours_note"] = f"raises {_brief(exc)}"
        return entry
    if probe is getattr(ours, "FALLBACK", None):
        entry["ours_note"] = "FALLBACK"
        return entry
    entry["ours_peak_bytes"] = peak_extra(getattr(ours, DIGEST), value)
    return entry


# ---------------------------------------------------------------------------
# Reporting


def fmt_time(seconds: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale or unit == "ns":
            number = seconds / scale
            break
    if number >= 100:
        return f"{number:.0f}{unit}"
    return f"{number:.1f}{unit}" if number >= 10 else f"{number:.2f}{unit}"


def fmt_ratio(ratio: float) -> str:
    if ratio >= 100:
        return f"x{ratio:.0f}"
    return f"x{ratio:.1f}" if ratio >= 1 else f"x{ratio:.2f}"


def fmt_bytes(count: int | None) -> str:
    if count is None:
        return "-"
    for unit, scale in (("MiB", 1 << 20), ("KiB", 1 << 10)):
        if count >= scale:
            return f"{count / scale:.1f} {unit}"
    return f"{count} B"


def cell_text(cell: Cell) -> str:
    if cell.status in ("ok", "mismatch") and cell.median is not None:
        text = fmt_time(cell.median)
        if cell.contender != "ours" and cell.ratio is not None:
            text += " " + fmt_ratio(cell.ratio)
        return text if cell.status == "ok" else "MISMATCH " + text
    return {"fallback": "FALLBACK", "unavailable": "not built", "error": "ERROR"}.get(cell.status, "n/a")


def render_table(rows: list[list[str]]) -> list[str]:
    widths = [max(len(row[index]) for row in rows) for index in range(len(rows[0]))]
    lines = []
    for number, row in enumerate(rows):
        left = row[0].ljust(widths[0])
        rest = "  ".join(text.rjust(width) for text, width in zip(row[1:], widths[1:]))
        lines.append(f"{left}  {rest}")
        if number == 0:
            lines.append("-" * len(lines[0]))
    return lines


def report_operation(operation: str, contenders: list[Contender], rows: list[Row]) -> list[str]:
    lines = [f"## {operation}: median time per call; xN = contender time / ours (above 1: ours is faster)", ""]
    table = [["workload", "runs"] + [contender.name for contender in contenders]]
    for row in rows:
        table.append([row.workload, str(row.runs)] + [cell_text(cell) for cell in row.cells])
    lines += render_table(table)
    lines.append("")
    lines += [f"  {contender.name:<14} {contender.legend}" for contender in contenders]
    notes: dict[str, list[str]] = {}
    for row in rows:
        for cell in row.cells:
            if cell.note:
                notes.setdefault(f"{cell.contender}: {cell.note}", []).append(row.workload)
    if notes:
        lines.append("")
        lines += [f"  - {note} [{', '.join(names)}]" for note, names in notes.items()]
    return lines


def report_memory(entries: list[dict]) -> list[str]:
    lines = ["## whole_body_digest: peak extra memory of one call (tracemalloc, Python heap)", ""]
    table = [["workload", "path", "canonical form", "ours peak", "peak / form", "pure-Python peak"]]
    for entry in entries:
        peak = entry["ours_peak_bytes"]
        table.append([
            entry["workload"],
            entry["path"],
            fmt_bytes(entry["form_bytes"]),
            fmt_bytes(peak) if peak is not None else (entry["ours_note"] or "-"),
            f"{peak / entry['form_bytes']:.3f}" if peak is not None else "-",
            fmt_bytes(entry["pure_python_peak_bytes"]),
        ])
    lines += render_table(table)
    return lines


def evaluate_targets(results: dict[str, list[Row]], memory: list[dict]) -> list[dict]:
    """The speed and memory targets we hold ourselves to, judged on this run's figures."""
    targets = []

    def ratio(operation, workload, contender):
        for row in results.get(operation, []):
            if row.workload == workload:
                cell = row.cell(contender)
                return cell.ratio if cell is not None else None
        return None

    def add(text, figures, test, shown=lambda value: f"{value:.2f}"):
        known = [value for value in figures.values() if value is not None]
        if not figures or len(known) < len(figures):
            state = "n/a"
        elif test is None:
            state = "aim"
        else:
            state = "met" if all(test(value) for value in known) else "NOT met"
        text_figures = ", ".join(f"{name} {'-' if v is None else shown(v)}" for name, v in figures.items())
        targets.append({"target": text, "state": state, "figures": figures, "shown": text_figures})

    measured = {row.workload for rows in results.values() for row in rows}
    documents = [name for name in workloads.DOCUMENTS if name in measured]

    def per_document(operation, contender, invert=False):
        figures = {name: ratio(operation, name, contender) for name in documents}
        return {name: (1 / value if value else None) for name, value in figures.items()} if invert else figures

    if results.get(GRAPH):
        for contender, text, test in (
            ("copy.deepcopy", ">= 8x faster than copy.deepcopy", lambda r: r >= 8),
            ("marshal", "faster than the marshal round trip", lambda r: r > 1),
            ("copium", "at least as fast as copium", lambda r: r >= 1),
            ("orjson", "at least as fast as the orjson round trip", lambda r: r >= 1),
        ):
            add(f"graph: {text} on each document", per_document(GRAPH, contender), test)
    if results.get(DIGEST):
        add("digest: >= 3x faster than the json.dumps idiom on each document",
            per_document(DIGEST, "json.dumps"), lambda r: r >= 3)
        add("digest: vs the orjson variant on each document (aim: >= 1)", per_document(DIGEST, "orjson"), None)
        add("digest: within 3x of the sha256 floor on each document (ours / floor)",
            per_document(DIGEST, "sha256 floor", invert=True), lambda r: r <= 3)
        for name in ("mixed-scalars", "api-dict"):
            if name in measured:
                figure = ratio(DIGEST, name, "sha256 floor")
                add(f"digest: {name} within 2x of its sha256 floor (ours / floor)",
                    {name: 1 / figure if figure else None}, lambda r: r <= 2)
    bound = 2 * BUFFER + 4096  # the buffer and one chunk copy, plus change
    large = {e["workload"]: e["ours_peak_bytes"] for e in memory if e["path"] == "large"}
    # The call's own small objects (the digest object, the hex text) come on
    # top of the form itself; SMALL_CHANGE covers them.
    small = {e["workload"]: (e["ours_peak_bytes"] - e["form_bytes"] if e["ours_peak_bytes"] is not None else None)
             for e in memory if e["path"] == "small"}
    if large:
        add(f"memory: large path peak <= {fmt_bytes(bound)} (64 KiB buffer + one chunk)",
            large, lambda b: b <= bound, fmt_bytes)
    if small:
        add(f"memory: small path peak <= canonical form size + {fmt_bytes(SMALL_CHANGE)} (peak - form)", small,
            lambda b: b <= SMALL_CHANGE, fmt_bytes)
    return targets


def machine() -> dict[str, Any]:
    cpu = platform.processor() or platform.machine()
    physical = set()
    try:
        current: dict[str, str] = {}
        for line in Path("/proc/cpuinfo").read_text().splitlines() + [""]:
            if not line.strip():
                if "core id" in current:
                    physical.add((current.get("physical id"), current["core id"]))
                current = {}
                continue
            key, _, text = line.partition(":")
            current[key.strip()] = text.strip()
            if key.strip() == "model name":
                cpu = text.strip()
    except OSError:
        pass
    try:
        usable = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        usable = None
    return {
        "cpu": cpu,
        "logical_cores": os.cpu_count(),
        "physical_cores": len(physical) or None,
        "usable_cores": usable,
        "platform": platform.platform(),
        "python": f"{platform.python_implementation()} {platform.python_version()}",
    }


def git_revision() -> str | None:
    try:
        head = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, capture_output=True, text=True,
                              check=True).stdout.strip()
        dirty = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"], cwd=ROOT,
                               capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None
    return head + ("+dirty" if dirty else "")


def plot(results: dict[str, list[Row]], contenders: dict[str, list[Contender]], path: Path, caption: str) -> str:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib import ticker
    except ImportError:
        return "no plot: matplotlib is not installed (pip install -r requirements/bench.txt)"
    operations = [op for op in (GRAPH, DIGEST) if results.get(op)]
    figure, axes = plt.subplots(len(operations), 1, figsize=(13, 4.8 * len(operations)), squeeze=False)
    for axis, operation in zip(axes[:, 0], operations):
        rows = results[operation]
        names = [c.name for c in contenders[operation] if not c.ours]
        width = 0.8 / len(names)
        drawn = False
        for index, name in enumerate(names):
            heights = [(row.cell(name).ratio or 0) for row in rows]
            positions = [i + (index - (len(names) - 1) / 2) * width for i in range(len(rows))]
            if any(heights):
                axis.bar(positions, [h if h else float("nan") for h in heights], width, label=name)
                drawn = True
        axis.axhline(1.0, color="black", linewidth=0.8)
        axis.set_xticks(range(len(rows)), [row.workload for row in rows], rotation=15)
        axis.set_ylabel("contender time / ours")
        axis.set_title(f"{operation}: above 1, ours is faster")
        if drawn:
            axis.set_yscale("log")
            axis.yaxis.set_major_locator(ticker.LogLocator(subs=(1.0, 2.0, 5.0)))
            axis.yaxis.set_major_formatter(ticker.FuncFormatter(lambda y, _: f"{y:g}"))
            axis.yaxis.set_minor_formatter(ticker.NullFormatter())
            axis.legend(fontsize="small", loc="upper left", bbox_to_anchor=(1.01, 1.0))
        else:
            axis.text(0.5, 0.5, "no ratios: ours did not run", transform=axis.transAxes, ha="center")
    figure.suptitle(caption, fontsize="small")
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)
    return f"plot written to {path.relative_to(ROOT) if path.is_relative_to(ROOT) else path}"


# ---------------------------------------------------------------------------


def load_ours():
    try:
        return __import__(MODULE, fromlist=["_"]), None
    except ImportError as exc:
        return None, f"{MODULE} is not importable ({exc}); build it with 'make build'"


def run_workload(name: str, chosen: list[str], settings: Settings, ours, peers: Peers, progress) -> dict:
    """Every chosen operation, then the digest's memory, on one workload."""
    workload = workloads.BUILDERS[name](settings.scale)
    contenders = {GRAPH: graph_contenders(ours, peers), DIGEST: digest_contenders(ours, peers)}
    rows = {op: asdict(measure(op, workload, contenders[op], ours, settings, progress)) for op in chosen}
    memory = measure_memory(workload, ours, with_reference=True) if DIGEST in chosen else None
    return {"workload": {"name": workload.name, "description": workload.description}, "rows": rows,
            "memory": memory}


def run_isolated(name: str, argv: list[str], progress) -> dict:
    """run_workload in a fresh interpreter, so no library's process-wide state carries over between workloads."""
    command = [sys.executable, str(Path(__file__).resolve()), "--worker", name, *argv]
    done = subprocess.run(command, stdout=subprocess.PIPE, text=True)
    if done.returncode == 0:
        return json.loads(done.stdout.strip().splitlines()[-1])
    how = f"signal {-done.returncode}" if done.returncode < 0 else f"exit status {done.returncode}"
    progress(f"  {name}: the worker process died ({how})")
    return {"workload": {"name": name, "description": "?"}, "crashed": how}


def _row(data: dict) -> Row:
    return Row(**{**data, "cells": [Cell(**cell) for cell in data["cells"]]})


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="smoke run: workloads cut 50-fold, few runs; the figures mean little")
    parser.add_argument("--plot", action="store_true", help="also write a PNG bar chart of the ratios")
    parser.add_argument("--workloads", help="comma-separated subset of: " + ", ".join(workloads.BUILDERS))
    parser.add_argument("--operations", default="graph,digest", help="graph, digest or both (default)")
    parser.add_argument("--budget", type=float, help="seconds of timed samples per workload and operation")
    parser.add_argument("--same-process", action="store_true",
                        help="measure every workload in this process instead of one fresh process each"
                             " (quicker to start; copium then carries state from one workload to the next)")
    parser.add_argument("--output", type=Path, default=RESULTS / "latest.json", help="where to write the JSON")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    return parser.parse_args(argv)


def main(argv=None, ours=None) -> int:
    """Runs the benchmark; `ours` stands in for the module when given (development of the harness)."""
    argv = sys.argv[1:] if argv is None else list(argv)
    args = parse_args(argv)
    settings = QUICK if args.quick else DEFAULT
    if args.budget is not None:
        settings = Settings(**{**asdict(settings), "budget": args.budget})
    names = list(workloads.BUILDERS)
    if args.workloads:
        names = [name.strip() for name in args.workloads.split(",") if name.strip()]
        unknown = [name for name in names if name not in workloads.BUILDERS]
        if unknown:
            print(f"unknown workloads: {', '.join(unknown)}", file=sys.stderr)
            return 2
    operations = {"graph": GRAPH, "digest": DIGEST}
    chosen = [operations[op.strip()] for op in args.operations.split(",") if op.strip() in operations]
    if not chosen:
        print("--operations takes graph, digest or both", file=sys.stderr)
        return 2

    def progress(text):
        print(text, file=sys.stderr, flush=True)

    notes: list[str] = []
    standing_in = ours is not None
    if ours is None:
        ours, problem = load_ours()
        if problem:
            notes.append(problem)
    peers = Peers()
    if args.worker:
        print(json.dumps(run_workload(args.worker, chosen, settings, ours, peers, progress)))
        return 0
    notes += peers.notes
    isolate = not (args.same_process or standing_in)
    if standing_in:
        notes.append("stand-ins take the module's place in this run")
    contenders = {GRAPH: graph_contenders(ours, peers), DIGEST: digest_contenders(ours, peers)}
    started = time.perf_counter()
    when = datetime.datetime.now().astimezone()
    progress(f"measuring {len(names)} workloads, " + ("one fresh process each" if isolate else "in this process")
             + (" (quick mode: sizes cut 50-fold)" if args.quick else ""))
    forwarded = ["--operations", args.operations] + (["--quick"] if args.quick else [])
    forwarded += ["--budget", repr(args.budget)] if args.budget is not None else []

    results: dict[str, list[Row]] = {op: [] for op in chosen}
    memory: list[dict] = []
    described: list[dict] = []
    crashed: list[dict] = []
    for name in names:
        if isolate:
            part = run_isolated(name, forwarded, progress)
        else:
            part = run_workload(name, chosen, settings, ours, peers, progress)
        described.append(part["workload"])
        if "crashed" in part:
            crashed.append({"operation": "-", "workload": name, "contender": "-",
                            "note": f"the worker process died ({part['crashed']}); no figures for it"})
            continue
        for op in chosen:
            results[op].append(_row(part["rows"][op]))
        if part["memory"] is not None:
            memory.append(part["memory"])
    targets = evaluate_targets(results, memory)
    elapsed = time.perf_counter() - started

    info = machine()
    abi = None
    if ours is not None and hasattr(ours, "compiled_abi"):
        abi = list(ours.compiled_abi())
    mismatches = [  # a wrong result, or an exception where a result was due
        {"operation": op, "workload": row.workload, "contender": cell.contender, "note": cell.note}
        for op, rows in results.items() for row in rows for cell in row.cells
        if cell.status == "mismatch" or (cell.contender == "ours" and cell.status == "error")
    ]
    failures = mismatches + crashed

    out = [
        f"# {MODULE} benchmark",
        f"date     {when.isoformat(timespec='seconds')}",
        f"machine  {info['cpu']}, {info['physical_cores'] or '?'} cores / {info['logical_cores']} threads"
        f" ({info['usable_cores']} usable), {info['platform']}",
        f"python   {info['python']}; module {abi or 'n/a'}; checkout {git_revision() or 'n/a'}",
        "peers    " + ", ".join(f"{name} {version or 'not installed'}" for name, version in peers.versions().items()),
        f"method   {'QUICK smoke run (sizes cut 50-fold, few runs: figures mean little); ' if args.quick else ''}"
        f"per workload ({'a fresh process each' if isolate else 'all in one process'}) the median of the runs shown;"
        f" contenders take turns round-robin, one sample each per run; a sample repeats short calls to about"
        f" {settings.sample * 1e3:g} ms; the collector is off during samples",
    ]
    out += [f"note     {note}" for note in notes]
    for operation in chosen:
        out += [""] + report_operation(operation, contenders[operation], results[operation])
    if memory:
        out += [""] + report_memory(memory)
    if targets:
        out += ["", "## targets" + (" (quick mode: sizes cut, not meaningful)" if args.quick else "")]
        out += [f"  {t['state']:<8} {t['target']}: {t['shown']}" for t in targets]
    if failures:
        out += ["", "!" * 72, f"!! {len(failures)} FAILURE(S): a result disagrees with what it must be, or a run died"]
        out += [f"!!   {m['operation']} / {m['workload']} / {m['contender']}: {m['note']}" for m in failures]
        out += ["!" * 72]

    args.output.parent.mkdir(parents=True, exist_ok=True)
    if args.plot:
        caption = f"{info['cpu']}, {info['python']}, {when.date().isoformat()}" + (" (quick run)" if args.quick else "")
        out += ["", plot(results, contenders, args.output.parent / "ratios.png", caption)]
    out += ["", f"finished in {elapsed:.0f} s; figures in {args.output}"]
    print("\n".join(out))

    document = {
        "date": when.isoformat(timespec="seconds"),
        "machine": info,
        "module": MODULE,
        "compiled_abi": abi,
        "checkout": git_revision(),
        "mode": "quick" if args.quick else "default",
        "isolated_workloads": isolate,
        "settings": asdict(settings),
        "peers": peers.versions(),
        "notes": notes,
        "legend": {op: {c.name: c.legend for c in contenders[op]} for op in chosen},
        "workloads": described,
        "operations": {op: [asdict(row) for row in rows] for op, rows in results.items()},
        "memory": memory,
        "targets": [{k: v for k, v in t.items() if k != "shown"} for t in targets],
        "failures": failures,
        "elapsed_seconds": round(elapsed, 1),
    }
    args.output.write_text(json.dumps(document, indent=2) + "\n")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
