"""The text report: header, tables of times and ratios, memory, targets and failures.

Everything here renders a results document (the JSON that bench/results holds),
so a finished run, an interrupted one and a resumed one read the same way. The
summary (the default) fits in SUMMARY_WIDTH columns: our time, the threads
our call used and each contender's ratio, the legend, a count of the targets
met and any failure; the details add CPU times, the ratios to the SHA-256
floor, memory, each target's figures and the notes. Where the digest was also
measured pinned to two processors, its row follows the workload's own in every
digest table.
"""

from __future__ import annotations

import os
import platform
import re
import subprocess
import textwrap
from pathlib import Path
from typing import Any, Callable

from bench import workloads
from bench.contenders import DIGEST, FLOOR, GRAPH, MODULE
from bench.measure import Cell, Row

ROOT = Path(__file__).resolve().parents[1]
BUFFER = 65536
SMALL_CHANGE = 1024  # bytes of fixed per-call objects allowed beside the small path's form
SUMMARY_WIDTH = 100
THREADS = "the threads our call used: the calling one and those its calls brought into being"
PINNED_ROW = "  2 cores"  # the label of a row of the pinned configuration, under its workload's


def fmt_time(seconds: float) -> str:
    seconds = float(f"{seconds:.3g}")  # three figures are shown: 999.7ns is 1.00us, not 1000ns
    number, unit = seconds / 1e-9, "ns"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale or unit == "ns":
            number = round(seconds / scale, 6)  # no 99.99999999 from the division
            break
    if number >= 100:
        return f"{number:.0f}{unit}"
    return f"{number:.1f}{unit}" if number >= 10 else f"{number:.2f}{unit}"


def fmt_ratio(ratio: float) -> str:
    if ratio >= 100:
        return f"x{ratio:.0f}"
    return f"x{ratio:.1f}" if ratio >= 1 else f"x{ratio:.2f}"


def fmt_bytes(count: int | float | None) -> str:
    if count is None:
        return "-"
    for unit, scale in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if count >= scale:
            return f"{count / scale:.1f} {unit}"
    return f"{count:.0f} B"


STATUS_TEXT = {"fallback": "FALLBACK", "unavailable": "not built", "error": "ERROR"}


def cell_text(cell: Cell, cpu: bool = False) -> str:
    """A table cell: the time per call (wall, or CPU) and the ratio to ours, or why there is none."""
    median, ratio = (cell.cpu_median, cell.cpu_ratio) if cpu else (cell.median, cell.ratio)
    if cell.status in ("ok", "mismatch") and median is not None:
        text = fmt_time(median)
        if cell.contender != "ours" and ratio is not None:
            text += " " + fmt_ratio(ratio)
        return text if cell.status == "ok" else "MISMATCH " + text
    return STATUS_TEXT.get(cell.status, "n/a")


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


def _ours(row: Row) -> Cell | None:
    cell = row.cells[0] if row.cells else None
    return cell if cell is not None and cell.status in ("ok", "mismatch") else None


def _ours_cpu(row: Row) -> str:
    cell = _ours(row)
    return "-" if cell is None or cell.cpu_median is None else fmt_time(cell.cpu_median)


def _ours_threads(row: Row) -> str:
    cell = _ours(row)
    return "-" if cell is None or cell.threads is None else str(cell.threads)


def _over_floor(row: Row, cpu: bool) -> str:
    cell = _ours(row)
    ratio = None if cell is None else cell.cpu_floor_ratio if cpu else cell.floor_ratio
    return "-" if ratio is None else f"{ratio:.2f}"


def labelled(rows: list[Row], pinned: dict[str, Row] | None) -> list[tuple[str, Row]]:
    """Each row under its workload's name, followed by the workload's pinned row where there is one."""
    out = []
    for row in rows:
        out.append((row.workload, row))
        if pinned and row.workload in pinned:
            out.append((PINNED_ROW, pinned[row.workload]))
    return out


def report_operation(
    operation: str, legend: dict[str, str], rows: list[Row], pinned: dict[str, Row] | None = None
) -> list[str]:
    """The wall-time table (our CPU time, threads and ratios to the floor beside our time), the legend, the notes."""
    names = list(legend)
    floor = FLOOR in names
    lines = [
        f"## {operation}: median time per call; xN = contender time / ours (above 1: ours is faster);"
        " ours cpu = our process CPU time per call; threads = those our call used"
        + ("; wall/floor, cpu/floor = our time / the sha256 floor's" if floor else ""),
        "",
    ]
    table = [["workload", "runs", names[0], "ours cpu", "threads"] + (["wall/floor", "cpu/floor"] if floor else [])]
    table[0] += names[1:]
    for label, row in labelled(rows, pinned):
        cells = [cell_text(cell) for cell in row.cells]
        ratios = [_over_floor(row, cpu=False), _over_floor(row, cpu=True)] if floor else []
        table.append([label, str(row.runs), cells[0], _ours_cpu(row), _ours_threads(row)] + ratios + cells[1:])
    lines += render_table(table)
    lines.append("")
    lines += [f"  {name:<14} {text}" for name, text in legend.items()]
    notes: dict[str, list[str]] = {}
    for label, row in labelled(rows, pinned):
        where = row.workload + (f" ({PINNED_ROW.strip()})" if label == PINNED_ROW else "")
        for cell in row.cells:
            texts = [cell.note] if cell.note else []
            if cell.contender != "ours" and cell.threads is not None and cell.threads > 1:
                texts.append(f"its calls used {cell.threads} threads")
            for text in texts:
                seen = notes.setdefault(f"{cell.contender}: {text}", [])
                if row.workload not in seen:  # a pinned row's note only where its workload's own lacks it
                    seen.append(where)
    if notes:
        lines.append("")
        lines += [f"  - {note} [{', '.join(names)}]" for note, names in notes.items()]
    return lines


def report_cpu(
    operation: str, legend: dict[str, str], rows: list[Row], pinned: dict[str, Row] | None = None
) -> list[str]:
    """Process CPU time per call of every contender: what the call costs a machine whose cores are shared."""
    lines = [f"## {operation}: median process CPU time per call (all threads); xN = contender CPU / ours", ""]
    table = [["workload", "runs"] + list(legend)]
    for label, row in labelled(rows, pinned):
        table.append([label, str(row.runs)] + [cell_text(cell, cpu=True) for cell in row.cells])
    return lines + render_table(table)


def report_memory(entries: list[dict]) -> list[str]:
    lines = ["## whole_body_digest: peak extra memory of one call (tracemalloc, Python heap)", ""]
    table = [["workload", "path", "canonical form", "ours peak", "peak / form", "pure-Python peak"]]
    for entry in entries:
        peak = entry["ours_peak_bytes"]
        table.append(
            [
                entry["workload"],
                entry["path"],
                fmt_bytes(entry["form_bytes"]),
                fmt_bytes(peak) if peak is not None else (entry["ours_note"] or "-"),
                f"{peak / entry['form_bytes']:.3f}" if peak is not None else "-",
                fmt_bytes(entry["pure_python_peak_bytes"]),
            ]
        )
    lines += render_table(table)
    return lines


def evaluate_targets(results: dict[str, list[Row]], memory: list[dict]) -> list[dict]:
    """The speed and memory targets we hold ourselves to, judged on this run's figures."""
    targets = []

    def ratio(operation: str, workload: str, contender: str) -> float | None:
        for row in results.get(operation, []):
            if row.workload == workload:
                cell = row.cell(contender)
                return cell.ratio if cell is not None else None
        return None

    def add(
        text: str,
        figures: dict[str, Any],
        test: Callable[[Any], bool] | None,
        shown: Callable[[Any], str] = lambda value: f"{value:.2f}",
    ) -> None:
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

    def per_document(operation: str, contender: str, invert: bool = False) -> dict[str, float | None]:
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
        add(
            "digest: >= 3x faster than the json.dumps idiom on each document",
            per_document(DIGEST, "json.dumps"),
            lambda r: r >= 3,
        )
        add("digest: vs the orjson variant on each document (aim: >= 1)", per_document(DIGEST, "orjson"), None)
        add(
            "digest: within 3x of the sha256 floor on each document (ours / floor)",
            per_document(DIGEST, FLOOR, invert=True),
            lambda r: r <= 3,
        )
        for name in ("mixed-scalars", "api-dict"):
            if name in measured:
                figure = ratio(DIGEST, name, FLOOR)
                add(
                    f"digest: {name} within 2x of its sha256 floor (ours / floor)",
                    {name: 1 / figure if figure else None},
                    lambda r: r <= 2,
                )
    bound = 2 * BUFFER + 4096  # the buffer and one chunk copy, plus change
    large = {e["workload"]: e["ours_peak_bytes"] for e in memory if e["path"] == "large"}
    # The call's own small objects (the digest object, the hex text) come on
    # top of the form itself; SMALL_CHANGE covers them.
    small = {
        e["workload"]: (e["ours_peak_bytes"] - e["form_bytes"] if e["ours_peak_bytes"] is not None else None)
        for e in memory
        if e["path"] == "small"
    }
    if large:
        add(
            f"memory: large path peak <= {fmt_bytes(bound)} (64 KiB buffer + one chunk)",
            large,
            lambda b: b <= bound,
            fmt_bytes,
        )
    if small:
        add(
            f"memory: small path peak <= canonical form size + {fmt_bytes(SMALL_CHANGE)} (peak - form)",
            small,
            lambda b: b <= SMALL_CHANGE,
            fmt_bytes,
        )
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
        usable: int | None = len(os.sched_getaffinity(0))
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
        head = subprocess.run(
            ["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, capture_output=True, text=True, check=True
        ).stdout.strip()
        dirty = subprocess.run(
            ["git", "status", "--porcelain", "--untracked-files=no"],
            cwd=ROOT,
            capture_output=True,
            text=True,
            check=True,
        ).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None
    return head + ("+dirty" if dirty else "")


def identity(document: dict, title: str) -> list[str]:
    """The lines that say where and on what a run was made."""
    info = document["machine"]
    return [
        f"# {MODULE} {title}",
        f"date     {document['date']}",
        f"machine  {info['cpu']}, {info['physical_cores'] or '?'} cores / {info['logical_cores']} threads"
        f" ({info['usable_cores']} usable), {info['platform']}",
        f"python   {info['python']}; module {document['compiled_abi'] or 'n/a'};"
        f" checkout {document['checkout'] or 'n/a'}",
    ]


def pinned_lines(document: dict) -> list[str]:
    """The header line that says where the pinned configuration ran, or why it did not."""
    plan = document.get("pinned")
    if not plan:
        return []
    if plan["skipped"]:
        return [f"pinned   not measured: {plan['skipped']}"]
    cpus = ",".join(map(str, plan["cpus"]))
    allowed = document["machine"].get("usable_cores")
    quick = document["mode"] == "quick"
    return [
        f"pinned   rows '{PINNED_ROW.strip()}': the digest again, each workload in a fresh process pinned to"
        f" CPUs {cpus} (the first two of the {allowed or '?'} the run may use)"
        + (f"; quick mode pins only {', '.join(plan['workloads'])}" if quick else "")
    ]


def header(document: dict) -> list[str]:
    settings = document["settings"]
    quick = document["mode"] == "quick"
    isolated = document["isolated_workloads"]
    return (
        identity(document, "benchmark")
        + [
            "peers    "
            + ", ".join(f"{name} {version or 'not installed'}" for name, version in document["peers"].items()),
            f"method   {'QUICK smoke run (sizes cut 50-fold, few runs: figures mean little); ' if quick else ''}"
            f"per workload ({'a fresh process each' if isolated else 'all in one process'})"
            f" the median of the runs shown; contenders take turns round-robin, one sample each per run;"
            f" a sample repeats short calls to about"
            f" {settings['sample'] * 1e3:g} ms; the collector is off during samples;"
            " the threads a call used are the calling one and those that came into being across its calls",
        ]
        + pinned_lines(document)
        + [f"note     {note}" for note in document["notes"]]
    )


def rows_of(document: dict) -> dict[str, list[Row]]:
    return {operation: [Row.from_dict(row) for row in data] for operation, data in document["operations"].items()}


def pinned_of(document: dict) -> dict[str, dict[str, Row]]:
    """The pinned configuration's rows, by operation and workload (none in a document without them)."""
    return {
        operation: {row["workload"]: Row.from_dict(row) for row in data}
        for operation, data in document.get("pinned_operations", {}).items()
    }


def ratio_text(cell: Cell) -> str:
    """A summary cell of a contender: its ratio to ours, else what cell_text says."""
    if cell.status == "ok" and cell.ratio is not None:
        return fmt_ratio(cell.ratio)
    return "MISMATCH" if cell.status == "mismatch" else cell_text(cell)


def summary_operation(
    operation: str, legend: dict[str, str], rows: list[Row], pinned: dict[str, Row] | None = None
) -> list[str]:
    """Our median time per call, the threads it used and each contender's ratio to it, and the legend."""
    names = list(legend)
    lines = [f"## {operation}: our time per call; xN = their time / ours (above 1: ours is faster)", ""]
    table = [["workload", names[0], "thr"] + names[1:]]
    for label, row in labelled(rows, pinned):
        table.append(
            [label, cell_text(row.cells[0]), _ours_threads(row)] + [ratio_text(cell) for cell in row.cells[1:]]
        )
    lines += render_table(table)
    legend = {names[0]: legend[names[0]], "thr": THREADS, **legend}
    return lines + [""] + [f"  {name:<14} {text}" for name, text in legend.items()]


def fit(lines: list[str], width: int) -> list[str]:
    """The lines wrapped to `width` columns, a continuation indented under its
    line's text (past a header's label such as `machine  `)."""
    out = []
    for line in lines:
        if len(line) <= width:
            out.append(line)
            continue
        label = re.match(r"[a-z]+ +(?=\S)|\s*(?:- |!! +)?", line)
        indent = " " * len(label.group(0) if label else "")
        out += textwrap.wrap(line, width, subsequent_indent=indent, break_on_hyphens=False)
    return out


def failures_block(failures: list[dict]) -> list[str]:
    if not failures:
        return []
    return (
        ["", "!" * 72, f"!! {len(failures)} FAILURE(S): a result disagrees with what it must be, or a run died"]
        + [f"!!   {m['operation']} / {m['workload']} / {m['contender']}: {m['note']}" for m in failures]
        + ["!" * 72]
    )


def render(document: dict, details: bool = False) -> list[str]:
    """The text report of a results document: the summary, or everything."""
    if not details:
        return summary(document)
    out = header(document)
    results = rows_of(document)
    pinned = pinned_of(document)
    for operation, rows in results.items():
        legend = document["legend"][operation]
        out += [""] + report_operation(operation, legend, rows, pinned.get(operation))
        if operation == DIGEST and rows:
            out += [""] + report_cpu(operation, legend, rows, pinned.get(operation))
    if document["memory"]:
        out += [""] + report_memory(document["memory"])
    targets = evaluate_targets(results, document["memory"])
    if targets:
        quick = document["mode"] == "quick"
        out += ["", "## targets" + (" (quick mode: sizes cut, not meaningful)" if quick else "")]
        out += [f"  {t['state']:<8} {t['target']}: {t['shown']}" for t in targets]
    return out + failures_block(document["failures"])


def summary(document: dict) -> list[str]:
    quick = document["mode"] == "quick"
    out = (
        identity(document, "benchmark")
        + [
            "peers    "
            + ", ".join(f"{name} {version or 'not installed'}" for name, version in document["peers"].items()),
            "method   "
            + (
                "QUICK smoke run (sizes cut 50-fold, few runs): the figures mean little"
                if quick
                else "each figure is the median of the workload's runs (--details: how they are taken)"
            ),
        ]
        + pinned_lines(document)
        + [f"note     {note}" for note in document["notes"]]
    )
    results = rows_of(document)
    pinned = pinned_of(document)
    for operation, rows in results.items():
        out += [""] + summary_operation(operation, document["legend"][operation], rows, pinned.get(operation))
    targets = evaluate_targets(results, document["memory"])
    if targets:
        counts: dict[str, int] = {}
        for target in targets:
            counts[target["state"]] = counts.get(target["state"], 0) + 1
        out += [
            "",
            "## targets"
            + (" (quick mode: not meaningful)" if quick else "")
            + ": "
            + ", ".join(f"{count} {state}" for state, count in counts.items()),
        ]
        out += [f"  NOT met  {t['target']}" for t in targets if t["state"] == "NOT met"]
    out += [
        "",
        "More with --details (make bench BENCH_ARGS=--details): CPU times, the ratios to the sha256"
        " floor, memory, the figures of each target and the contenders' notes",
    ]
    return fit(out + failures_block(document["failures"]), SUMMARY_WIDTH)
