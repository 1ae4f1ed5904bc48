"""The scaling run: the digest's time per byte and peak memory from 1 KiB to 1 GiB of form.

Each size is a flat list of mixed scalars (ints, floats, strings with and
without escapes, bools, None, bytes) whose canonical form is about that many
bytes, measured in a fresh process. Up to 2**18 elements the scalars are all
distinct; a longer list repeats that pool of scalars (the list itself is new),
so building a 1 GiB form takes seconds and little memory beyond the list.

Peak memory is the growth of the process's peak resident set during the first call:
the kernel's high-water mark (VmHWM) is reset through /proc/self/clear_refs
just before the call and read after it, against the resident set (VmRSS)
before it. It counts everything the call touches, native buffers included,
in whole pages.
"""

from __future__ import annotations

import ctypes
import gc
import hashlib
import random
import re
import statistics
import time
from dataclasses import dataclass
from typing import Any, Callable

import model
from bench.checks import brief
from bench.contenders import DIGEST
from bench.measure import sample, takes_large_path
from bench.report import fmt_bytes, fmt_time, render_table

KIB = 1 << 10
MIB = 1 << 20
GIB = 1 << 30
SIZES = [KIB << (2 * step) for step in range(11)]  # 1 KiB, 4 KiB, ... 1 GiB
QUICK_LIMIT = 4 * MIB
POOL = 1 << 18
FLOOR_PIECE = 64 * MIB  # the floor hashes larger sizes as updates of this many bytes
HEAD, TAIL = b'["list",[', b"]]"
VALUE = (
    f"a flat list of mixed scalars (int, float, str, bool, None, bytes), {POOL:,} distinct ones, repeated beyond that"
)


@dataclass(frozen=True)
class ScalingSettings:
    budget: float  # seconds of timed samples per size, ours and the floor together
    sample: float  # target seconds per timed sample
    min_rounds: int
    max_rounds: int


DEFAULT = ScalingSettings(budget=1.5, sample=0.02, min_rounds=3, max_rounds=21)
QUICK = ScalingSettings(budget=0.1, sample=0.005, min_rounds=3, max_rounds=7)


def sizes(quick: bool) -> list[int]:
    return [size for size in SIZES if not quick or size <= QUICK_LIMIT]


def weight(size: int) -> float:
    """A size's expected cost next to the others, for the progress estimate: start-up plus bytes."""
    return 0.5 + min(size, 16 * MIB) * 1.2e-7 + size * 1.2e-8


def _scalar(index: int, rng: random.Random) -> Any:
    kind = index % 8
    if kind == 0:
        return rng.randint(-(2**62), 2**62)
    if kind == 1:
        return rng.uniform(-1e9, 1e9)
    if kind == 2:
        return f"item-{index}"
    if kind == 3:
        return f'caf\u00e9 "{index}"\n\u2603'
    if kind == 4:
        return index % 3 == 0
    if kind == 5:
        return None
    if kind == 6:
        return rng.randbytes(16)
    return f"record {index}: the quick brown fox jumps over the lazy dog"


@dataclass
class Scaled:
    value: list
    form_bytes: int
    digest: str  # the typed digest, put together from the elements' own forms


def scaled_value(target: int, pool: int = POOL) -> Scaled:
    """A list whose canonical form is the first length of at least `target` bytes that the list can have."""
    rng = random.Random(7)
    scalars: list[Any] = []
    forms: list[bytes] = []
    total = len(HEAD) + len(TAIL) - 1  # each element brings its form and a comma; the last one no comma
    while len(scalars) < pool and (total < target or not scalars):
        scalar = _scalar(len(scalars), rng)
        form = model.canonical_form(scalar)
        scalars.append(scalar)
        forms.append(form)
        total += len(form) + 1
    repeats, rest = 1, 0
    if total < target:  # beyond the pool: whole repeats, then the part of one that reaches the target
        per_pool = total - (len(HEAD) + len(TAIL) - 1)
        repeats, missing = divmod(target - (len(HEAD) + len(TAIL) - 1), per_pool)
        reached = 0
        while missing > 0 and reached < missing:
            reached += len(forms[rest]) + 1
            rest += 1
    value = scalars * repeats + scalars[:rest]
    digest = hashlib.sha256(HEAD)
    joined = b",".join(forms)
    for index in range(repeats):
        if index:
            digest.update(b",")
        digest.update(joined)
    if rest:
        digest.update(b"," + b",".join(forms[:rest]))
    digest.update(TAIL)
    form_bytes = len(HEAD) + len(TAIL) - 1 + repeats * (len(joined) + 1) + sum(len(form) + 1 for form in forms[:rest])
    return Scaled(value, form_bytes, digest.hexdigest())


def _status() -> dict[str, int]:
    text = open("/proc/self/status").read()
    return {
        key: int(re.search(rf"^{key}:\s+(\d+) kB", text, re.M).group(1)) * KIB  # type: ignore[union-attr]
        for key in ("VmRSS", "VmHWM")
    }


def _reset_peak() -> bool:
    try:
        with open("/proc/self/clear_refs", "w") as handle:
            handle.write("5")
        return True
    except OSError:
        return False


def _trim() -> None:
    """Hands memory freed while building the value back to the system, so the call cannot reuse it unseen."""
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def _floor(form_bytes: int) -> Callable[[Any], str]:
    piece = b"\x5a" * min(form_bytes, FLOOR_PIECE)
    whole, rest = divmod(form_bytes, len(piece))
    tail = memoryview(piece)[:rest]

    def floor(value: Any) -> str:  # the value is not read: the floor hashes as many bytes as its form has
        digest = hashlib.sha256(piece) if whole else hashlib.sha256()
        for _ in range(whole - 1):
            digest.update(piece)
        if rest:
            digest.update(tail)
        return digest.hexdigest()

    return floor


def _timing(
    contenders: list[Callable[[Any], Any]], firsts: list[float], value: Any, settings: ScalingSettings
) -> list[dict]:
    """Round-robin samples, as in the comparison run: median wall and CPU seconds per call of each."""
    calls = [max(1, int(settings.sample / max(first, 1e-9))) for first in firsts]
    per_round = sum(count * first for count, first in zip(calls, firsts))
    rounds = max(settings.min_rounds, min(settings.max_rounds, int(settings.budget / max(per_round, 1e-9)))) | 1
    walls: list[list[float]] = [[] for _ in contenders]
    cpus: list[list[float]] = [[] for _ in contenders]
    for round_ in range(rounds):
        for offset in range(len(contenders)):
            index = (round_ + offset) % len(contenders)
            wall, cpu = sample(contenders[index], value, calls[index])
            walls[index].append(wall)
            cpus[index].append(cpu)
    return [
        {
            "wall_per_call": statistics.median(w),
            "cpu_per_call": statistics.median(c),
            "samples": rounds,
            "calls_per_sample": count,
        }
        for w, c, count in zip(walls, cpus, calls)
    ]


def measure_point(target: int, ours: Any, settings: ScalingSettings) -> dict[str, Any]:
    """One size: the first call's memory growth, then ours and the floor timed side by side."""
    built = time.perf_counter()
    scaled = scaled_value(target)
    value = scaled.value
    point: dict[str, Any] = {
        "target_bytes": target,
        "form_bytes": scaled.form_bytes,
        "elements": len(value),
        "path": "large" if takes_large_path(value) else "small",
        "build_seconds": round(time.perf_counter() - built, 2),
        "status": "ok",
        "note": "",
    }
    if ours is None:
        return {**point, "status": "unavailable", "note": "module not importable"}
    fn = getattr(ours, DIGEST)
    _trim()
    reset = _reset_peak()
    before = _status()
    start = time.perf_counter()
    try:
        result = fn(value)
    except Exception as exc:
        return {**point, "status": "error", "note": f"raises {brief(exc)}"}
    first = time.perf_counter() - start
    after = _status()
    point["rss_before_bytes"] = before["VmRSS"]
    point["peak_rss_growth_bytes"] = max(0, after["VmHWM"] - before["VmRSS"])
    point["peak_reset"] = reset
    if result is getattr(ours, "FALLBACK", None):
        return {**point, "status": "fallback", "note": "returned FALLBACK"}
    if result != scaled.digest:
        point["status"] = "mismatch"
        point["note"] = f"gives {str(result)[:16]}... where the typed digest is {scaled.digest[:16]}..."
    floor = _floor(scaled.form_bytes)
    floor_start = time.perf_counter()
    floor(None)
    floor_first = time.perf_counter() - floor_start
    ours_times, floor_times = _timing([fn, floor], [first, floor_first], value, settings)
    for name, times in (("ours", ours_times), ("floor", floor_times)):
        times["ns_per_byte"] = times["wall_per_call"] * 1e9 / scaled.form_bytes
        times["cpu_ns_per_byte"] = times["cpu_per_call"] * 1e9 / scaled.form_bytes
        point[name] = times
    return point


def report(points: list[dict]) -> list[str]:
    lines = [
        f"## {DIGEST} scaling: {VALUE}; one fresh process per size",
        "   time per byte of canonical form (median); the floor is sha256 over as many bytes;"
        " peak = growth of the peak resident set during the first call",
        "",
    ]
    table = [
        [
            "form",
            "elements",
            "path",
            "ours/call",
            "ours ns/B",
            "cpu ns/B",
            "floor ns/B",
            "ours/floor",
            "peak growth",
            "peak / form",
        ]
    ]
    for point in points:
        ours: dict[str, Any] = point.get("ours") or {}
        floor: dict[str, Any] = point.get("floor") or {}
        growth = point.get("peak_rss_growth_bytes")
        timed = bool(ours and floor)
        status = "" if point["status"] == "ok" else point["status"].upper() + " "
        table.append(
            [
                fmt_bytes(point["form_bytes"]),
                f"{point['elements']:,}",
                point["path"],
                status + (fmt_time(ours["wall_per_call"]) if timed else "-"),
                f"{ours['ns_per_byte']:.2f}" if timed else "-",
                f"{ours['cpu_ns_per_byte']:.2f}" if timed else "-",
                f"{floor['ns_per_byte']:.2f}" if timed else "-",
                f"{ours['wall_per_call'] / floor['wall_per_call']:.2f}" if timed else "-",
                fmt_bytes(growth),
                f"{growth / point['form_bytes']:.3g}" if growth is not None else "-",
            ]
        )
    lines += render_table(table)
    notes = [f"  - {fmt_bytes(point['form_bytes'])}: {point['note']}" for point in points if point["note"]]
    if any(point.get("peak_reset") is False for point in points):
        notes.append("  - the peak resident set could not be reset here: a growth may hide below an earlier peak")
    return lines + ([""] + notes if notes else [])


def label(point: dict) -> str:
    """A finished size, for the progress line."""
    text = f"{fmt_bytes(point['form_bytes'])} of form"
    ours: dict[str, Any] | None = point.get("ours")
    if ours:
        text += f": {ours['ns_per_byte']:.2f} ns/B, peak growth {fmt_bytes(point.get('peak_rss_growth_bytes'))}"
    if point["status"] != "ok":
        text += f" ({point['status']}: {point['note']})"
    return text
