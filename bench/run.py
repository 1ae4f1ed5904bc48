#!/usr/bin/env python3
"""Benchmark of whole_body_digest and independent_primitive_graph against their peers.

Each workload is measured in a fresh process, every contender side by side in
it: they take turns round-robin (one timed sample each per run, the starting
one rotating), and the table shows each one's median time per call and its
ratio to ours (contender time / our time: above 1 means ours is faster), with
process CPU time and the threads the call used beside it; the digest is then
measured again in fresh processes pinned to two processors, where more are
allowed. Each contender's first result is checked: copies
must equal the input kind for kind, and our digest must equal the SHA-256 of
the tests' model's canonical form. The figures go to bench/results/latest.json as each
workload finishes (--resume continues an interrupted run); --plot draws them
into bench/results/ratios.png. --scaling instead measures the digest from
1 KiB to 1 GiB of form (bench/results/scaling.json and scaling.png). The exit
status is 1 when a check failed, 130 when the run was interrupted.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import sys
import time
from dataclasses import asdict
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
if sys.path and Path(sys.path[0] or ".").resolve() == HERE:
    del sys.path[0]  # run as a script: import the benchmark's modules as the package they are
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))  # the package, the in-place build and the corpus live in the checkout

from bench import chart, scaling, workloads  # noqa: E402
from bench.contenders import DIGEST, MODULE, OPERATIONS, Peers, contenders, load_ours  # noqa: E402
from bench.measure import DEFAULT, PINNED, QUICK, Settings, allowed_cpus, measure_workload, pinned_cpus  # noqa: E402
from bench.progress import Progress, fmt_duration, relay  # noqa: E402
from bench.report import fmt_bytes, git_revision, identity, machine, render  # noqa: E402
from bench.store import Results, write_json  # noqa: E402
from bench.workers import run_worker  # noqa: E402

RESULTS = HERE / "results"
INTERRUPTED = 130
# The quick run pins one workload past the 64 KiB at which the digest may hand
# hashing to a thread and one short of it: enough to see the configuration
# work, in a few seconds.
QUICK_PINNED = ("mixed-scalars", "api-dict")


def cpu_list(text: str) -> list[int]:
    """The processors of a --cpus value: numbers and ranges, comma-separated (8-11,14)."""
    cpus: list[int] = []
    try:
        for part in text.split(","):
            first, _, last = part.partition("-")
            cpus += range(int(first), int(last or first) + 1)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a list of processors: {text!r}") from None
    if not cpus:
        raise argparse.ArgumentTypeError(f"no processors in {text!r}")
    return sorted(set(cpus))


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument(
        "--quick",
        action="store_true",
        help="smoke run: workloads cut 50-fold, few runs; the figures mean little (with --scaling: sizes up to 4 MiB)",
    )
    parser.add_argument("--plot", action="store_true", help="also write a PNG chart of the times and ratios")
    parser.add_argument(
        "--details",
        action="store_true",
        help="report everything: CPU times, memory, each target's figures and the contenders' notes"
        " (the default is a summary that fits 100 columns)",
    )
    parser.add_argument(
        "--workloads",
        help="comma-separated subset of: "
        + ", ".join(workloads.BUILDERS)
        + "; or a group: "
        + ", ".join(workloads.GROUPS),
    )
    parser.add_argument("--operations", default="graph,digest", help="graph, digest or both (default)")
    parser.add_argument("--budget", type=float, help="seconds of timed samples per workload and operation")
    parser.add_argument(
        "--cpus",
        type=cpu_list,
        help="run on these processors only, e.g. 8-11 or 8,9 (default: those the process may use);"
        f" the pinned configuration takes the first {PINNED} of them",
    )
    parser.add_argument(
        "--no-pinned",
        action="store_true",
        help=f"skip measuring the digest again in processes pinned to {PINNED} processors",
    )
    parser.add_argument(
        "--same-process",
        action="store_true",
        help="measure every workload in this process instead of one fresh process each"
        " (quicker to start; copium then carries state from one workload to the next)",
    )
    parser.add_argument(
        "--resume",
        action="store_true",
        help="keep the workloads the run in --output measured (it must be a like run) and measure only the rest",
    )
    parser.add_argument(
        "--scaling",
        action="store_true",
        help="measure the digest's time per byte and peak memory from 1 KiB to 1 GiB of form",
    )
    parser.add_argument(
        "--output", type=Path, help="where to write the JSON (default bench/results/latest.json, or scaling.json)"
    )
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--scaling-worker", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--worker-output", type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.output is None:
        args.output = RESULTS / ("scaling.json" if args.scaling else "latest.json")
    return args


def chosen_workloads(text: str | None) -> tuple[list[str], list[str]]:
    """The workload names a --workloads value asks for, and the words it holds that name none."""
    if not text:
        return list(workloads.BUILDERS), []
    names: list[str] = []
    unknown = []
    for word in (word.strip() for word in text.split(",")):
        if not word:
            continue
        for name in workloads.GROUPS.get(word, (word,)):
            if name not in workloads.BUILDERS:
                unknown.append(name)
            elif name not in names:
                names.append(name)
    return names, unknown


def compiled_abi(ours: Any) -> list | None:
    return list(ours.compiled_abi()) if ours is not None and hasattr(ours, "compiled_abi") else None


def header(args: argparse.Namespace, ours: Any, when: datetime.datetime) -> dict[str, Any]:
    """What every results document opens with: when, where, which build, which mode."""
    return {
        "date": when.isoformat(timespec="seconds"),
        "machine": machine(),
        "module": MODULE,
        "compiled_abi": compiled_abi(ours),
        "checkout": git_revision(),
        "mode": "quick" if args.quick else "default",
    }


def pinned_plan(
    args: argparse.Namespace, names: list[str], chosen: list[str], isolate: bool, allowed: list[int] | None
) -> dict[str, Any]:
    """Which workloads the pinned configuration measures again, on which processors, or why it is skipped."""
    plan: dict[str, Any] = {"cpus": None, "operations": [], "workloads": [], "skipped": None}
    cpus, why = pinned_cpus(allowed)
    if args.no_pinned:
        why = "--no-pinned"
    elif DIGEST not in chosen:
        why = "the digest is not measured in this run"
    elif not isolate:
        why = "it needs a fresh process per workload, so that every thread of it starts on the two processors"
    if why:
        plan["skipped"] = why
        return plan
    plan["cpus"] = cpus
    plan["operations"] = [DIGEST]  # the copy uses no thread of its own
    plan["workloads"] = [name for name in names if not args.quick or name in QUICK_PINNED]
    return plan


def comparison(
    args: argparse.Namespace,
    names: list[str],
    chosen: list[str],
    settings: Settings,
    ours: Any,
    peers: Peers,
    notes: list[str],
    standing_in: bool,
) -> int:
    isolate = not (args.same_process or standing_in)
    if standing_in:
        notes.append("stand-ins take the module's place in this run")
    notes += peers.notes
    lists = contenders(ours, peers)
    when = datetime.datetime.now().astimezone()
    pinned = pinned_plan(args, names, chosen, isolate, allowed_cpus())
    meta: dict[str, Any] = {
        **header(args, ours, when),
        "isolated_workloads": isolate,
        "pinned": pinned,
        "settings": asdict(settings),
        "peers": peers.versions(),
        "notes": notes,
        "legend": {op: {c.name: c.legend for c in lists[op]} for op in chosen},
    }
    results = Results(meta, chosen, names)
    if args.resume:
        notes.append(results.resume(args.output))
    todo = [name for name in names if name not in results.measured()]
    again = [name for name in todo if name in pinned["workloads"]]
    progress = Progress([1.0] * (len(todo) * len(chosen) + len(again) * len(pinned["operations"])))
    progress.note(
        f"measuring {len(todo)} workloads, "
        + ("one fresh process each" if isolate else "in this process")
        + (" (quick mode: sizes cut 50-fold)" if args.quick else "")
        + (f"; {len(names) - len(todo)} kept from the earlier run" if len(todo) < len(names) else "")
        + (
            f"; the digest of {len(again)} again pinned to CPUs {','.join(map(str, pinned['cpus']))}"
            if again
            else f"; no pinned configuration: {pinned['skipped']}"
            if pinned["skipped"]
            else ""
        )
    )
    common = (["--quick"] if args.quick else []) + (["--budget", repr(args.budget)] if args.budget is not None else [])
    forwarded = ["--operations", args.operations, *common]
    forwarded_pinned = ["--operations", "digest", "--cpus", ",".join(map(str, pinned["cpus"] or [])), *common]

    started = time.perf_counter()
    finished = 0
    try:
        for name in todo:
            if isolate:
                part, died = run_worker(["--worker", name, *forwarded], progress, len(chosen))
                if died:
                    progress.note(f"  {name}: the worker process died ({died})")
                    part = {"workload": {"name": name, "description": "?"}, "crashed": died}
            else:
                part = measure_workload(name, chosen, settings, ours, peers, progress.step)
            if name in again:
                pinned_part, died = run_worker(["--worker", name, *forwarded_pinned], progress, 1)
                if died:
                    progress.note(f"  {name}: the pinned worker process died ({died})")
                    part["pinned_crashed"] = died
                else:
                    part["pinned"] = pinned_part["rows"]
            results.add(part)
            finished += 1
            results.save(args.output, time.perf_counter() - started, complete=False)
    except KeyboardInterrupt:
        pass
    progress.close()
    interrupted = finished < len(todo)
    elapsed = time.perf_counter() - started
    document = results.save(args.output, elapsed, complete=not interrupted)
    out = render(document, details=args.details)
    if args.plot:
        caption = f"{meta['machine']['cpu']}, {meta['machine']['python']}, {when.date().isoformat()}" + (
            " (quick run)" if args.quick else ""
        )
        out += ["", chart.plot_comparison(document, args.output.parent / "ratios.png", caption)]
    stopped = (
        f"interrupted after {finished} of {len(todo)} workloads, {elapsed:.0f} s; the figures so far"
        f" are in {args.output}; the same command with --resume measures the rest"
    )
    return finish(out, stopped if interrupted else None, elapsed, args.output, document)


def finish(out: list[str], stopped: str | None, elapsed: float, output: Path, document: dict) -> int:
    """Prints the report with its last line; the exit status of the run."""
    out += ["", stopped or f"finished in {elapsed:.0f} s; figures in {output}"]
    print("\n".join(out))
    if stopped:
        return INTERRUPTED
    return 1 if document["failures"] else 0


def scaling_run(args: argparse.Namespace, ours: Any, notes: list[str], standing_in: bool) -> int:
    settings = scaling.QUICK if args.quick else scaling.DEFAULT
    isolate = not (args.same_process or standing_in)
    sizes = scaling.sizes(args.quick)
    when = datetime.datetime.now().astimezone()
    document: dict[str, Any] = {
        **header(args, ours, when),
        "operation": DIGEST,
        "value": scaling.VALUE,
        "memory": "growth of the peak resident set (VmHWM, reset before the call) over the resident set before it",
        "isolated_sizes": isolate,
        "settings": asdict(settings),
        "notes": notes,
        "points": [],
        "failures": [],
        "complete": False,
    }
    progress = Progress([scaling.weight(size) for size in sizes])
    progress.note(
        f"scaling run: {len(sizes)} sizes from {fmt_bytes(sizes[0])} to {fmt_bytes(sizes[-1])}, "
        + ("one fresh process each" if isolate else "in this process")
    )
    started = time.perf_counter()
    try:
        for size in sizes:
            if isolate:
                point, died = run_worker(
                    ["--scaling-worker", str(size)] + (["--quick"] if args.quick else []), progress, 1
                )
                if died:
                    point = {
                        "target_bytes": size,
                        "form_bytes": size,
                        "elements": 0,
                        "path": "?",
                        "status": "crashed",
                        "note": f"the worker process died ({died})",
                    }
            else:
                point = scaling.measure_point(size, ours, settings)
                progress.step(scaling.label(point))
            document["points"].append(point)
            document["failures"] = [
                {"size": p["form_bytes"], "status": p["status"], "note": p["note"]}
                for p in document["points"]
                if p["status"] in ("mismatch", "error", "crashed")
            ]
            document["elapsed_seconds"] = round(time.perf_counter() - started, 1)
            write_json(args.output, document)
    except KeyboardInterrupt:
        pass
    progress.close()
    interrupted = len(document["points"]) < len(sizes)
    elapsed = time.perf_counter() - started
    document["complete"] = not interrupted
    document["elapsed_seconds"] = round(elapsed, 1)
    write_json(args.output, document)
    out = identity(document, "scaling run") + [f"note     {note}" for note in notes]
    out += [""] + scaling.report(document["points"])
    if document["failures"]:
        out += ["", "!" * 72, f"!! {len(document['failures'])} FAILURE(S): a digest is wrong, or a run died"]
        out += [f"!!   {fmt_bytes(f['size'])}: {f['note']}" for f in document["failures"]]
        out += ["!" * 72]
    caption = f"{document['machine']['cpu']}, {document['machine']['python']}, {when.date().isoformat()}" + (
        " (quick run)" if args.quick else ""
    )
    out += ["", chart.plot_scaling(document, args.output.parent / "scaling.png", caption)]
    stopped = (
        f"interrupted after {len(document['points'])} of {len(sizes)} sizes, {fmt_duration(elapsed)};"
        f" the figures so far are in {args.output}"
    )
    return finish(out, stopped if interrupted else None, elapsed, args.output, document)


def main(argv: list[str] | None = None, ours: Any = None) -> int:
    """Runs the benchmark; `ours` stands in for the module when given (development of the harness)."""
    args = parse_args(sys.argv[1:] if argv is None else list(argv))
    if args.cpus:
        # First of all, so every thread the process makes later, and every worker, inherits it.
        try:
            os.sched_setaffinity(0, args.cpus)
        except (AttributeError, OSError) as exc:
            print(f"--cpus {','.join(map(str, args.cpus))}: {exc}", file=sys.stderr)
            return 2
    settings = QUICK if args.quick else DEFAULT
    if args.budget is not None:
        settings = Settings(**{**asdict(settings), "budget": args.budget})
    names, unknown = chosen_workloads(args.workloads)
    if unknown:
        print(f"unknown workloads: {', '.join(unknown)}", file=sys.stderr)
        return 2
    chosen = [OPERATIONS[op.strip()] for op in args.operations.split(",") if op.strip() in OPERATIONS]
    if not chosen:
        print("--operations takes graph, digest or both", file=sys.stderr)
        return 2

    notes: list[str] = []
    standing_in = ours is not None
    if ours is None:
        ours, problem = load_ours()
        if problem:
            notes.append(problem)
    try:
        if args.scaling_worker is not None:
            point = scaling.measure_point(args.scaling_worker, ours, scaling.QUICK if args.quick else scaling.DEFAULT)
            relay()(scaling.label(point))
            args.worker_output.write_text(json.dumps(point))
            return 0
        if args.worker:
            # A worker given processors is a pinned one; the memory figures come from the default one.
            part = measure_workload(args.worker, chosen, settings, ours, Peers(), relay(), with_memory=not args.cpus)
            args.worker_output.write_text(json.dumps(part))
            return 0
    except KeyboardInterrupt:
        return INTERRUPTED  # the parent saw it too and says what happened
    if args.scaling:
        return scaling_run(args, ours, notes, standing_in)
    return comparison(args, names, chosen, settings, ours, Peers(), notes, standing_in)


if __name__ == "__main__":
    sys.exit(main())
