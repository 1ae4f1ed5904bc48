"""The charts: bench/results/ratios.png (--plot) and bench/results/scaling.png (--scaling).

The comparison chart has, for each operation, the time per call of every
contender beside the ratio of each peer to ours; a contender keeps its colour
in every panel, a peer that cannot take a value gets an explicit "n/a" where its
bar would be, and the SHA-256 floor is drawn as a floor (a hatched band up to
its level), never as one more bar. Deciding what goes where (`marks`,
`colours`) needs no matplotlib, so it can be checked without it.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any

from bench.contenders import FLOOR
from bench.measure import Cell, Row
from bench.report import ROOT, STATUS_TEXT, fmt_bytes, fmt_time, rows_of

# Every contender of both operations, in a fixed order, so a name gets the same
# colour in every panel and in every run.
KNOWN = (
    "ours",
    "copy.deepcopy",
    "copium",
    "pickle",
    "marshal",
    "orjson",
    "msgpack",
    "json.dumps",
    "msgspec",
    "stablehash",
    "pure-Python",
)
PALETTE = (
    "#d62728",
    "#1f77b4",
    "#ff7f0e",
    "#2ca02c",
    "#9467bd",
    "#8c564b",
    "#e377c2",
    "#7f7f7f",
    "#bcbd22",
    "#17becf",
    "#393b79",
    "#637939",
    "#843c39",
    "#7b4173",
)
FLOOR_STYLE = {"hatch": "////", "edgecolor": "#555555", "facecolor": "none", "linewidth": 0}


def colours(names: list[str]) -> dict[str, str]:
    """A colour per contender: the known ones fixed, others after them in the order given."""
    ordered = list(KNOWN) + [name for name in names if name not in KNOWN]
    return {name: PALETTE[index % len(PALETTE)] for index, name in enumerate(ordered) if name in names}


def marks(cell: Cell | None, ratio: bool = False) -> tuple[float | None, str]:
    """What to draw for a cell: (height, "") for a bar, (height, "!") for a flagged bar, (None, label) for none."""
    if cell is None:
        return None, "n/a"
    if cell.status in ("ok", "mismatch"):
        height = cell.ratio if ratio else cell.median
        if height:
            return height, ("" if cell.status == "ok" else "!")
    return None, STATUS_TEXT.get(cell.status, "n/a")


def bar_names(legend: dict[str, str], ratio: bool) -> list[str]:
    """The contenders drawn as bars: never the floor (it is drawn as a floor), and ours only among the times."""
    return [name for name in legend if name != FLOOR and not (ratio and name == "ours")]


def _floor(row: Row, ratio: bool) -> float | None:
    cell = row.cell(FLOOR)
    if cell is None or cell.status != "ok":
        return None
    return cell.ratio if ratio else cell.median


def _panel(axis: Any, rows: list[Row], names: list[str], palette: dict[str, str], ratio: bool) -> None:
    from matplotlib import ticker

    width = 0.8 / max(1, len(names))
    heights = [
        height for name in names for row in rows if (height := marks(row.cell(name), ratio=ratio)[0]) is not None
    ]
    floors = [_floor(row, ratio) for row in rows]
    heights += [floor for floor in floors if floor]
    if not heights:
        axis.text(0.5, 0.5, "no figures", transform=axis.transAxes, ha="center")
        return
    if ratio:
        heights.append(1.0)
    low, high = min(heights) / 2.5, max(heights) * 2.5
    axis.set_yscale("log")
    axis.set_ylim(low, high)
    base = 1.0 if ratio else low
    for position, floor in enumerate(floors):
        if floor:
            axis.bar(position, floor - low, bottom=low, width=0.9, zorder=1, **FLOOR_STYLE)
            axis.hlines(floor, position - 0.45, position + 0.45, color="black", linewidth=1.5, zorder=4)
    for index, name in enumerate(names):
        for position, row in enumerate(rows):
            x = position + (index - (len(names) - 1) / 2) * width
            height, label = marks(row.cell(name), ratio=ratio)
            if height is not None:
                axis.bar(
                    x,
                    height - base,
                    bottom=base,
                    width=width,
                    color=palette[name],
                    zorder=2,
                    hatch="xx" if label else None,
                    edgecolor="black" if label else None,
                    linewidth=0,
                )
                if label:
                    axis.text(x, max(height, base), label, ha="center", va="bottom", fontsize=8, zorder=5)
            else:
                axis.text(
                    x,
                    base * (1.08 if ratio else 1.25),
                    label,
                    rotation=90,
                    ha="center",
                    va="bottom",
                    fontsize=7,
                    color=palette[name],
                    fontweight="bold",
                    zorder=5,
                    bbox={"facecolor": "white", "edgecolor": "none", "pad": 0.5, "alpha": 0.85},
                )
    if ratio:
        axis.axhline(1.0, color="black", linewidth=0.8)
    axis.set_xticks(range(len(rows)), [row.workload for row in rows], rotation=25, ha="right")
    axis.yaxis.set_major_locator(ticker.LogLocator(subs=(1.0, 2.0, 5.0)))
    axis.yaxis.set_major_formatter(ticker.FuncFormatter(_ratio_label if ratio else _time_label))
    axis.yaxis.set_minor_formatter(ticker.NullFormatter())
    axis.grid(axis="y", linewidth=0.3, alpha=0.5)


def _ratio_label(value: float, _: Any) -> str:
    return f"{value:g}"


def _time_label(value: float, _: Any) -> str:
    return fmt_time(value)


def _pyplot() -> Any:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return None
    return plt


NO_MATPLOTLIB = "no plot: matplotlib is not installed (pip install -r requirements/bench.txt)"


def _shown(path: Path) -> str:
    return str(path.relative_to(ROOT) if path.is_relative_to(ROOT) else path)


def plot_comparison(document: dict, path: Path, caption: str) -> str:
    plt = _pyplot()
    if plt is None:
        return NO_MATPLOTLIB
    from matplotlib.patches import Patch

    results = {op: rows for op, rows in rows_of(document).items() if rows}
    if not results:
        return "no plot: nothing was measured"
    every = [name for op in results for name in document["legend"][op]]
    palette = colours(every)
    figure, axes = plt.subplots(
        len(results), 2, figsize=(22, 5.6 * len(results)), squeeze=False, gridspec_kw={"width_ratios": [1, 1]}
    )
    for (time_axis, ratio_axis), (operation, rows) in zip(axes, results.items()):
        names = bar_names(document["legend"][operation], ratio=False)
        _panel(time_axis, rows, names, palette, ratio=False)
        time_axis.set_title(f"{operation}: median time per call (log scale)")
        _panel(ratio_axis, rows, bar_names(document["legend"][operation], ratio=True), palette, ratio=True)
        ratio_axis.set_title(f"{operation}: contender time / ours (above 1, ours is faster)")
        handles = [Patch(color=palette[name], label=name) for name in names]
        if FLOOR in document["legend"][operation]:
            handles.append(Patch(label="sha256 floor: hashing the form alone", **FLOOR_STYLE))
        handles.append(Patch(color="none", label="n/a: the peer cannot take the value"))
        ratio_axis.legend(handles=handles, fontsize="small", loc="upper left", bbox_to_anchor=(1.01, 1.0))
    figure.suptitle(caption, fontsize="small")
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)
    return f"plot written to {_shown(path)}"


def plot_scaling(document: dict, path: Path, caption: str) -> str:
    plt = _pyplot()
    if plt is None:
        return NO_MATPLOTLIB
    from matplotlib import ticker

    points = [point for point in document["points"] if point.get("ours")]
    if not points:
        return "no plot: no size was timed"
    colour = colours(["ours"])["ours"]
    sizes = [point["form_bytes"] for point in points]
    figure, (speed, memory) = plt.subplots(1, 2, figsize=(15, 5.2))
    floor = [point["floor"]["ns_per_byte"] for point in points]
    speed.fill_between(sizes, 0, floor, **FLOOR_STYLE, label="sha256 floor: hashing as many bytes")
    speed.plot(sizes, floor, color="#333333", linewidth=1.2)
    speed.plot(sizes, [point["ours"]["ns_per_byte"] for point in points], "o-", color=colour, label="ours, wall")
    speed.plot(
        sizes,
        [point["ours"]["cpu_ns_per_byte"] for point in points],
        "s--",
        color=colour,
        markerfacecolor="none",
        label="ours, process CPU",
    )
    speed.set_ylim(bottom=0)
    speed.set_ylabel("ns per byte of canonical form")
    speed.set_title(f"{document['operation']}: time per byte")
    grown = [point for point in document["points"] if point.get("peak_rss_growth_bytes") is not None]
    if grown:
        memory.plot(sizes, sizes, ":", color="#7f7f7f", label="the whole form")
        for path_kind, marker in (("small", "o"), ("large", "D")):
            chosen = [
                (point["form_bytes"], max(point["peak_rss_growth_bytes"], 1))
                for point in grown
                if point["path"] == path_kind
            ]
            if chosen:
                memory.plot(*zip(*chosen), marker, color=colour, label=f"ours, {path_kind} path")
        memory.set_yscale("log", base=2)
        memory.yaxis.set_major_locator(ticker.LogLocator(base=4))
        memory.yaxis.set_minor_locator(ticker.NullLocator())
        memory.yaxis.set_major_formatter(ticker.FuncFormatter(lambda value, _: fmt_bytes(value)))
    memory.set_ylabel("growth of the peak resident set in one call")
    memory.set_title(f"{document['operation']}: peak memory (fresh process per size)")
    for axis in (speed, memory):
        axis.set_xscale("log", base=2)
        axis.set_xticks(sizes, [fmt_bytes(size) for size in sizes], rotation=30, ha="right")
        axis.xaxis.set_minor_locator(ticker.NullLocator())
        axis.set_xlabel("canonical form size")
        axis.grid(linewidth=0.3, alpha=0.5)
        axis.legend(fontsize="small")
    figure.suptitle(caption, fontsize="small")
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)
    return f"plot written to {_shown(path)}"
