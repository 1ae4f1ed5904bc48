"""The benchmark's own machinery: its yardsticks, its checks, its report, progress line and resume.

A wrong yardstick or check would make the benchmark cry mismatch at a correct
module, or pass a wrong one; a wrong report puts a figure under the wrong
name; a resume that measures the wrong workloads loses or repeats work. The
figures themselves are never judged here.
"""

import hashlib
import io
import json
import os
import re
import subprocess
import sys
import threading
import time
from dataclasses import asdict

import pytest
from hypothesis import given

import kelvaroth.drummelin.qez._primitive_walk as _pw
import model
from bench import chart, checks, run, scaling, workloads
from bench.contenders import DIGEST, FLOOR, GRAPH, PURE_PYTHON, Contender, Peers, digest_contenders
from bench.measure import Cell, Row, Settings, ThreadWatch, measure, relate, takes_large_path
from bench.progress import Progress
from bench.report import PINNED_ROW, render
from bench.store import ALIKE, Results
from bench.workloads import Workload
from kelvaroth.drummelin.qez import _pure


@pytest.fixture(scope="module")
def pure():
    # Made when the test runs, not at import: Peers() imports the peers and
    # may undo copium's patch of copy.deepcopy.
    return next(c for c in digest_contenders(_pw, Peers()) if c.name == PURE_PYTHON)


@given(value=model.primitive_values)
def test_pure_python_column_is_the_package_slow_path_with_the_models_digest(pure, value):
    timed = pure.prepare(Workload("w", "", value))
    assert timed is _pure.hexdigest  # what a CPython without the native modules runs
    assert timed(value) == hashlib.sha256(model.canonical_form(value)).hexdigest()


def _nest_in_dicts(levels, inner):
    for key in "dcba"[:levels]:
        inner = {key: inner}
    return inner


LONG = [0] * 257


@pytest.mark.parametrize(
    "value, large",
    [
        ([0] * 256, False),
        (LONG, True),
        (tuple(LONG), True),
        ([LONG], False),
        ({"k": LONG}, True),
        (_nest_in_dicts(3, LONG), True),
        (_nest_in_dicts(4, LONG), False),
        ({"a": [LONG]}, False),
        ({str(i): i for i in range(100_000)}, False),
        ("x" * 1000, False),
    ],
)
def test_large_path_label(value, large):
    assert takes_large_path(value) is large


# ---------------------------------------------------------------------------
# Checks


@pytest.mark.parametrize(
    "original, copied, problem",
    [
        ((1, [2]), [1, [2]], "tuple became list"),
        ([True], [1], "bool became int"),
        ([0.0], [-0.0], "0.0 became -0.0"),
        ({"a": 1, "b": 2}, {"b": 2, "a": 1}, "key order changed"),
        ({"a": b"x"}, {"a": "x"}, "value['a']: bytes became str"),
        ([[1, 2]], [[1]], "length 2 became 1"),
    ],
)
def test_first_difference_finds_what_a_round_trip_loses(original, copied, problem):
    assert problem in checks.first_difference(original, copied)


def test_first_difference_accepts_an_exact_copy():
    value = {"a": [1, 2.5, (None, b"\x00")], "b": {"c": "\U0001f600"}}
    assert checks.first_difference(value, model.clone_model(value)) is None


OURS = Contender("ours", "", lambda w: None, ours=True)
PEER = Contender("peer", "", lambda w: None)
INNER = [1]
TEXT = "".join(["ab", "cd"])
TWICE = [1]


@pytest.mark.parametrize(
    "value, copy, contender, status, note",
    [
        ({"a": [INNER, 2.5]}, model.clone_model({"a": [INNER, 2.5]}), OURS, "ok", ""),
        ([INNER, 2], [INNER, 2], OURS, "mismatch", "the input's own list"),
        ([[1], [1]], [TWICE, TWICE], OURS, "mismatch", "held twice"),
        ([TEXT], ["".join(["a", "bcd"])], OURS, "mismatch", "scalar 'abcd' not shared"),
        ([(1,)], [[1]], OURS, "mismatch", "tuple became list"),
        # A peer's copy need not share scalars; one that loses a kind is left out, not failed.
        ([TEXT], ["".join(["a", "bcd"])], PEER, "ok", ""),
        ([(1,)], [[1]], PEER, "n/a", "tuple became list"),
    ],
)
def test_graph_checker(value, copy, contender, status, note):
    verdict = checks.Checker(GRAPH, Workload("w", "", value), _pw).judge(contender, lambda v: v, copy)
    assert verdict[0] == status and note in verdict[1]


def test_digest_checker():
    value = {"b": [1, (2.5, b"x")], "a": None}
    checker = checks.Checker(DIGEST, Workload("w", "", value), _pw)
    right = _pw.whole_body_digest(value)
    assert checker.judge(OURS, _pw.whole_body_digest, right) == ("ok", "")
    assert checker.judge(OURS, _pw.whole_body_digest, _pw.FALLBACK)[0] == "fallback"
    assert checker.judge(OURS, _pw.whole_body_digest, "0" * 64)[0] == "mismatch"
    in_order = lambda v: hashlib.sha256(repr(v).encode()).hexdigest()  # noqa: E731
    assert checker.judge(PEER, in_order, in_order(value)) == ("mismatch", "digest depends on dict insertion order")


# ---------------------------------------------------------------------------
# Threads and the pinned configuration

QUICK_AND_BRIEF = Settings(scale=1, budget=0.001, sample=0.0001, min_rounds=3, max_rounds=3)


@pytest.mark.parametrize("ours_makes, peer_makes", [(0, 0), (1, 0), (0, 2), (1, 1)])
def test_each_contender_is_credited_with_the_threads_its_calls_brought_into_being(ours_makes, peer_makes):
    release = threading.Event()
    started = []

    def making(count, copy):
        made = []

        def call(value):
            while len(made) < count:  # on first need, then kept, as the digest keeps its hashing thread
                made.append(threading.Thread(target=release.wait))
                made[-1].start()
                started.append(made[-1])
            return copy(value)

        return call

    contenders = [
        Contender("ours", "", lambda w: making(ours_makes, _pw.independent_primitive_graph), ours=True),
        Contender("peer", "", lambda w: making(peer_makes, model.clone_model)),
        Contender("quiet", "", lambda w: model.clone_model),
    ]
    try:
        row = measure(GRAPH, Workload("w", "", [1, [2.5, "x"]]), contenders, _pw, QUICK_AND_BRIEF, lambda label: None)
    finally:
        release.set()
        for thread in started:
            thread.join()
    assert [cell.status for cell in row.cells] == ["ok"] * 3
    assert [cell.threads for cell in row.cells] == [1 + ours_makes, 1 + peer_makes, 1]


def test_a_thread_made_and_ended_inside_a_call_is_not_counted():
    def call():
        thread = threading.Thread(target=lambda: None)
        thread.start()
        thread.join()
        # join() returns before the system thread is gone (slowly so under the
        # sanitizer): the call ends once its task has left the listing.
        deadline = time.monotonic() + 30
        while str(thread.native_id) in os.listdir("/proc/self/task") and time.monotonic() < deadline:
            time.sleep(0.001)

    watch = ThreadWatch()
    with watch:
        call()
    assert watch.used == 1


ALL = list(workloads.BUILDERS)


@pytest.mark.parametrize(
    "argv, isolate, allowed, cpus, workloads, skipped",
    [
        ([], True, [0, 1, 2, 3], [0, 1], ALL, None),
        ([], True, [8, 9, 10, 11], [8, 9], ALL, None),
        (["--quick"], True, [0, 1, 2], [0, 1], ["api-dict", "mixed-scalars"], None),
        ([], True, [5], None, [], "only 1 processor allowed"),
        ([], True, [4, 7], None, [], "already has 2 processors"),
        ([], True, None, None, [], "does not say which processors"),
        (["--no-pinned"], True, [0, 1, 2], None, [], "--no-pinned"),
        (["--operations", "graph"], True, [0, 1, 2], None, [], "digest is not measured"),
        ([], False, [0, 1, 2], None, [], "needs a fresh process"),
    ],
)
def test_pinned_plan(argv, isolate, allowed, cpus, workloads, skipped):
    args = run.parse_args(argv)
    chosen = [run.OPERATIONS[op] for op in args.operations.split(",")]
    plan = run.pinned_plan(args, ALL, chosen, isolate, allowed)
    assert plan["cpus"] == cpus and plan["workloads"] == workloads
    assert plan["operations"] == ([DIGEST] if cpus else [])
    assert (skipped is None) if plan["skipped"] is None else (skipped in plan["skipped"])


@pytest.mark.parametrize("processors", [1, 3])
def test_a_run_pins_its_second_configuration_to_the_first_two_processors_or_skips_it(tmp_path, processors):
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < processors:
        pytest.skip(f"{processors} processors are not allowed here")
    cpus = allowed[-processors:]
    output = tmp_path / "latest.json"
    argv = ["--quick", "--budget", "0.001", "--operations", "digest", "--workloads", "mixed-scalars"]
    argv += ["--cpus", ",".join(map(str, cpus)), "--output", str(output)]
    subprocess.run([sys.executable, str(run.HERE / "run.py"), *argv], check=True, capture_output=True)
    document = json.loads(output.read_text())
    default = document["operations"][DIGEST][0]
    assert default["cpus"] == cpus and document["failures"] == []
    threads = lambda row: [cell["threads"] for cell in row["cells"] if cell["status"] == "ok"]  # noqa: E731
    if processors == 1:
        # One processor: no pinned figures, and our digest keeps to the calling thread.
        assert document["pinned"]["skipped"] == "only 1 processor allowed"
        assert document["pinned_operations"] == {}
        # Ours, the pure-Python path, the floor, and the peers that are installed.
        assert threads(default)[0] == 1 and set(threads(default)) == {1} and len(threads(default)) >= 3
    else:
        [pinned] = document["pinned_operations"][DIGEST]
        assert pinned["workload"] == "mixed-scalars" and pinned["cpus"] == cpus[:2]
        for row in (default, pinned):
            # Ours may use its hashing thread and a helper per processor beyond two (a loaded
            # machine may refuse to make them); the peers use none.
            assert 1 <= threads(row)[0] <= len(row["cpus"]) and set(threads(row)[1:]) == {1}
            assert len(threads(row)) >= 3


# ---------------------------------------------------------------------------
# Report and chart


def _document(rows, pinned=None):
    meta = {
        "date": "d",
        "machine": {
            "cpu": "c",
            "physical_cores": 1,
            "logical_cores": 1,
            "usable_cores": 1,
            "platform": "p",
            "python": "py",
        },
        "module": "m",
        "compiled_abi": None,
        "checkout": None,
        "mode": "quick",
        "isolated_workloads": False,
        "settings": {"sample": 0.001},
        "peers": {},
        "notes": [],
        "legend": {op: {cell.contender: "" for cell in op_rows[0].cells} for op, op_rows in rows.items()},
        "pinned": {"cpus": [8, 9], "operations": [DIGEST], "workloads": list(pinned or ()), "skipped": None},
    }
    results = Results(meta, list(rows), [row.workload for row in next(iter(rows.values()))])
    for index, name in enumerate(results.order):
        part = {
            "workload": {"name": name, "description": ""},
            "rows": {op: asdict(op_rows[index]) for op, op_rows in rows.items()},
            "memory": None,
        }
        if pinned and name in pinned:
            part["pinned"] = {DIGEST: asdict(pinned[name])}
        results.add(part)
    return json.loads(json.dumps(results.document(0.0, complete=True)))  # as a results file holds it


def _row(workload, ours, peer, floor):
    """A measured row; each cell is (status, note, wall, cpu, threads), the ratios worked out as measure() does."""

    def cell(name, status, note="", wall=None, cpu=None, threads=None):
        return Cell(name, status, note, median=wall, cpu_median=cpu, samples=3, calls_per_sample=1, threads=threads)

    row = Row(workload, "", 3, [cell("ours", *ours), cell("peer", *peer), cell(FLOOR, *floor)])
    relate(row, DIGEST)
    return row


DIGEST_ROWS = [
    _row("w1", ("ok", "", 1e-6, 2e-6, 2), ("n/a", "raises"), ("ok", "", 5e-7, 5e-7, 1)),
    _row("w2", ("fallback", "returned FALLBACK"), ("ok", "", 3e-6, 3e-6, 1), ("ok", "", 1e-7, 1e-7, 1)),
]
# The digest of w1 again, pinned: our call keeps to one thread there, and a peer uses two.
PINNED_ROWS = {"w1": _row("w1", ("ok", "", 2e-6, 2e-6, 1), ("ok", "", 4e-6, 8e-6, 2), ("ok", "", 5e-7, 5e-7, 1))}


def _table(lines, title):
    """The table under `title` as {workload: {column: cell}}, a pinned row as "workload / 2 cores"."""
    start = next(index for index, line in enumerate(lines) if line.startswith(title))
    header = re.split(r"\s{2,}", lines[start + 2].strip())
    table = {}
    workload = ""
    for line in lines[start + 4 :]:
        if not line.strip():
            break
        cells = re.split(r"\s{2,}", line.strip())
        if line.startswith(PINNED_ROW):
            cells[0] = f"{workload} / {cells[0]}"
        else:
            workload = cells[0]
        table[cells[0]] = dict(zip(header, cells))
    return table


def test_report_puts_each_figure_under_its_contender():
    lines = render(_document({GRAPH: DIGEST_ROWS, DIGEST: DIGEST_ROWS}, PINNED_ROWS), details=True)
    head = ["workload", "runs", "ours", "ours cpu", "threads", "wall/floor", "cpu/floor", "peer", FLOOR]
    wall = _table(lines, f"## {DIGEST}: median time")
    assert wall == {
        "w1": dict(zip(head, ["w1", "3", "1.00us", "2.00us", "2", "2.00", "4.00", "n/a", "500ns x0.50"])),
        "w1 / 2 cores": dict(
            zip(head, ["w1 / 2 cores", "3", "2.00us", "2.00us", "1", "4.00", "4.00", "4.00us x2.0", "500ns x0.25"])
        ),
        "w2": dict(zip(head, ["w2", "3", "FALLBACK", "-", "-", "-", "-", "3.00us", "100ns"])),
    }
    cpu = _table(lines, f"## {DIGEST}: median process CPU")
    assert cpu["w1"] == {"workload": "w1", "runs": "3", "ours": "2.00us", "peer": "n/a", FLOOR: "500ns x0.25"}
    assert cpu["w1 / 2 cores"]["peer"] == "8.00us x4.0"
    assert "  - peer: its calls used 2 threads [w1 (2 cores)]" in lines
    assert "w1 / 2 cores" not in _table(lines, f"## {GRAPH}: median time")  # the copy is not pinned
    assert not any(line.startswith(f"## {GRAPH}: median process CPU") for line in lines)


@pytest.mark.parametrize(
    "plan, line",
    [
        ({"cpus": [8, 9], "skipped": None}, "pinned   rows '2 cores': the digest again, each workload in a fresh"),
        ({"cpus": None, "skipped": "only 1 processor allowed"}, "pinned   not measured: only 1 processor allowed"),
    ],
)
def test_summary_fits_its_width_with_each_ratio_under_its_contender(plan, line):
    document = _document({GRAPH: DIGEST_ROWS, DIGEST: DIGEST_ROWS}, PINNED_ROWS if plan["cpus"] else None)
    document["pinned"].update(plan)
    document["notes"] = ["a note long enough to be wrapped: " + "word " * 40]
    document["failures"] = [{"operation": DIGEST, "workload": "w1", "contender": "ours", "note": "digest " * 30}]
    lines = render(document)
    assert max(map(len, lines)) <= 100
    text = "\n".join(lines)
    words = " ".join(text.split())  # wrapped, nothing dropped
    for note in (document["notes"][0], document["failures"][0]["note"]):
        assert " ".join(note.split()) in words
    assert any(shown.startswith(line) for shown in lines)
    summary = _table(lines, f"## {DIGEST}: our time")
    head = ["workload", "ours", "thr", "peer", FLOOR]
    pinned = {"w1 / 2 cores": dict(zip(head, ["w1 / 2 cores", "2.00us", "1", "x2.0", "x0.25"]))}
    assert summary == {
        "w1": dict(zip(head, ["w1", "1.00us", "2", "n/a", "x0.50"])),
        **(pinned if plan["cpus"] else {}),
        "w2": dict(zip(head, ["w2", "FALLBACK", "-", "3.00us", "100ns"])),
    }
    assert "process CPU" not in text and "peak extra memory" not in text


def test_chart_marks_what_a_peer_cannot_do_and_keeps_colours():
    row = DIGEST_ROWS[0]
    assert chart.marks(row.cell("peer")) == (None, "n/a")
    assert chart.marks(row.cell("absent")) == (None, "n/a")
    assert chart.marks(DIGEST_ROWS[1].cell("ours")) == (None, "FALLBACK")
    assert chart.marks(Cell("ours", "mismatch", median=2e-6)) == (2e-6, "!")
    assert chart.marks(row.cell(FLOOR), ratio=True) == (0.5, "")
    legend = {"ours": "", "orjson": "", FLOOR: ""}
    assert chart.bar_names(legend, ratio=False) == ["ours", "orjson"]
    assert chart.bar_names(legend, ratio=True) == ["orjson"]
    graph = ["ours", "copy.deepcopy", "orjson", "msgpack"]
    digest = ["ours", "json.dumps", "orjson", "newcomer"]
    assert chart.colours(graph)["orjson"] == chart.colours(digest)["orjson"]
    every = chart.colours(graph + digest[1:])
    assert len(set(every.values())) == len(every)


def test_chart_draws_a_document_with_gaps(tmp_path):
    pytest.importorskip("matplotlib")
    message = chart.plot_comparison(_document({GRAPH: DIGEST_ROWS, DIGEST: DIGEST_ROWS}), tmp_path / "r.png", "c")
    assert message.startswith("plot written") and (tmp_path / "r.png").stat().st_size > 0


# ---------------------------------------------------------------------------
# Progress, the scaling values, resume


def test_progress_estimates_the_time_left_from_the_weights():
    now = [100.0]
    out = io.StringIO()
    progress = Progress([1, 1, 2], stream=out, clock=lambda: now[0], live=False)
    now[0] += 10
    progress.step("first")
    progress.skip(1)  # a step that will not run still counts as done
    now[0] += 10
    progress.step("last")
    assert out.getvalue().splitlines() == ["[1/3] first; 10 s so far, about 30 s left", "[3/3] last; 20 s so far"]


@pytest.mark.parametrize("target", [1, 74, 75, 140, 141, 270, 298, 1000])
def test_scaled_value_has_the_form_it_claims(target):
    # A pool of five scalars, whose lists have forms of 38, 74, 91, 125, 140 bytes, then 168, ...: the
    # targets sit on and beside those lengths, inside the pool, at its end and across its repeats.
    scaled = scaling.scaled_value(target, pool=5)
    form = model.canonical_form(scaled.value)
    assert len(form) == scaled.form_bytes >= target
    assert hashlib.sha256(form).hexdigest() == scaled.digest
    assert len(scaled.value) == 1 or len(model.canonical_form(scaled.value[:-1])) < target


def test_scaling_point_checks_our_digest():
    point = scaling.measure_point(4096, _pw, scaling.QUICK)
    assert point["status"] == "ok" and point["form_bytes"] >= 4096
    assert point["ours"]["wall_per_call"] > 0 and point["peak_rss_growth_bytes"] is not None


class StandIn:
    """The module, recording what it digests; it can be told to stop the run at a dict, like a Ctrl-C."""

    FALLBACK = _pw.FALLBACK

    def __init__(self, interrupt_at_dict=False):
        self.interrupt_at_dict = interrupt_at_dict
        self.digested = []

    def whole_body_digest(self, value):
        if self.interrupt_at_dict and type(value) is dict:
            raise KeyboardInterrupt
        self.digested.append(value)
        return _pw.whole_body_digest(value)

    independent_primitive_graph = staticmethod(_pw.independent_primitive_graph)


def test_an_interrupted_run_keeps_its_figures_and_resumes(tmp_path, capsys):
    output = tmp_path / "latest.json"
    argv = ["--quick", "--budget", "0.001", "--workloads", "tiny-int,tiny-empty-dict", "--output", str(output)]
    assert run.main(argv, ours=StandIn(interrupt_at_dict=True)) == run.INTERRUPTED
    kept = json.loads(output.read_text())
    assert not kept["complete"] and [w["name"] for w in kept["workloads"]] == ["tiny-int"]
    assert "--resume measures the rest" in capsys.readouterr().out

    again = StandIn()
    assert run.main(argv + ["--resume"], ours=again) == 0
    assert 1 not in again.digested and {} in again.digested  # only the missing workload was measured
    done = json.loads(output.read_text())
    assert done["complete"] and [w["name"] for w in done["workloads"]] == ["tiny-int", "tiny-empty-dict"]
    assert [row["workload"] for row in done["operations"][DIGEST]] == ["tiny-int", "tiny-empty-dict"]
    assert done["operations"][DIGEST][0] == kept["operations"][DIGEST][0]

    unlike = StandIn()
    assert run.main(argv + ["--resume", "--budget", "0.002"], ours=unlike) == 0
    assert 1 in unlike.digested and "differs in settings" in " ".join(json.loads(output.read_text())["notes"])


@pytest.mark.parametrize("pinned_kept, measured", [(True, ["w1", "w2"]), (False, ["w2"])])
def test_resume_measures_again_a_workload_whose_pinned_figures_are_missing(tmp_path, pinned_kept, measured):
    earlier = _document({DIGEST: DIGEST_ROWS}, PINNED_ROWS)  # w1 is measured pinned too, w2 is not
    if not pinned_kept:
        earlier["pinned_operations"] = {DIGEST: []}  # the run stopped before w1's pinned worker finished
    path = tmp_path / "latest.json"
    path.write_text(json.dumps(earlier))
    later = Results({key: earlier[key] for key in ALIKE}, [DIGEST], ["w1", "w2"])
    assert "kept" in later.resume(path)
    assert later.measured() == measured
    assert [row.workload for row in later.pinned_rows()[DIGEST]] == (["w1"] if pinned_kept else [])
