"""The results document: what a run measured, written after every workload.

The JSON is rewritten (atomically) as each workload finishes, with `complete`
false until the last one, so an interrupted run keeps its figures; `--resume`
reads them back and measures only the workloads still missing, provided the
run is alike (same mode, settings, operations, checkout and module build).
"""

from __future__ import annotations

import json
import os
from dataclasses import asdict
from pathlib import Path
from typing import Any

from bench.measure import Row
from bench.report import evaluate_targets

# What two runs must share for one to continue the other.
ALIKE = ("module", "mode", "isolated_workloads", "pinned", "settings", "checkout", "compiled_abi")


def alike(document: dict[str, Any], key: str) -> Any:
    """What of `key` two runs must share: of the pinned configuration, not its workloads (a run may choose others)."""
    value = document.get(key)
    if key == "pinned" and isinstance(value, dict):
        return {name: part for name, part in value.items() if name != "workloads"}
    return value


class Results:
    """The workloads a run has measured so far, each as the part its worker handed back."""

    def __init__(self, meta: dict[str, Any], operations: list[str], order: list[str]) -> None:
        self.meta = meta
        self.operations = operations
        self.order = order  # the workloads of the run, in the order the tables show them
        self._parts: dict[str, dict] = {}  # one per workload measured
        self.elapsed_before = 0.0  # seconds spent by the run this one resumes

    def add(self, part: dict) -> None:
        self._parts[part["workload"]["name"]] = part

    @property
    def parts(self) -> list[dict]:
        return [self._parts[name] for name in self.order if name in self._parts]

    def _pinned(self, name: str) -> bool:
        return name in self.meta.get("pinned", {}).get("workloads", [])

    def measured(self) -> list[str]:
        """The workloads with every figure the run wants of them, the pinned configuration's included."""
        return [
            part["workload"]["name"]
            for part in self.parts
            if "crashed" not in part and ("pinned" in part or not self._pinned(part["workload"]["name"]))
        ]

    def rows(self) -> dict[str, list[Row]]:
        return {
            op: [Row.from_dict(part["rows"][op]) for part in self.parts if "crashed" not in part]
            for op in self.operations
        }

    def pinned_rows(self) -> dict[str, list[Row]]:
        """The rows of the pinned configuration, for the workloads it measured."""
        operations = self.meta.get("pinned", {}).get("operations", [])
        return {op: [Row.from_dict(part["pinned"][op]) for part in self.parts if "pinned" in part] for op in operations}

    def memory(self) -> list[dict]:
        return [part["memory"] for part in self.parts if part.get("memory") is not None]

    def failures(self) -> list[dict]:
        found = [  # a wrong result, or an exception where a result was due
            {"operation": op, "workload": row.workload, "contender": cell.contender, "note": cell.note}
            for op, rows in self.rows().items()
            for row in rows
            for cell in row.cells
            if cell.status == "mismatch" or (cell.contender == "ours" and cell.status == "error")
        ]
        found += [
            {"operation": f"{op} (pinned)", "workload": row.workload, "contender": cell.contender, "note": cell.note}
            for op, rows in self.pinned_rows().items()
            for row in rows
            for cell in row.cells
            if cell.status == "mismatch" or (cell.contender == "ours" and cell.status == "error")
        ]
        deaths = [
            ("crashed", "-", "worker", "figures"),
            ("pinned_crashed", "pinned", "pinned worker", "pinned figures"),
        ]
        found += [
            {
                "operation": operation,
                "workload": part["workload"]["name"],
                "contender": "-",
                "note": f"the {worker} process died ({part[key]}); no {figures} for it",
            }
            for key, operation, worker, figures in deaths
            for part in self.parts
            if key in part
        ]
        return found

    def document(self, elapsed: float, complete: bool) -> dict[str, Any]:
        rows = self.rows()
        memory = self.memory()
        targets = evaluate_targets(rows, memory)
        return {
            **self.meta,
            "workloads": [part["workload"] for part in self.parts],
            "operations": {op: [asdict(row) for row in op_rows] for op, op_rows in rows.items()},
            "pinned_operations": {op: [asdict(row) for row in op_rows] for op, op_rows in self.pinned_rows().items()},
            "memory": memory,
            "targets": [{k: v for k, v in t.items() if k != "shown"} for t in targets],
            "failures": self.failures(),
            "elapsed_seconds": round(self.elapsed_before + elapsed, 1),
            "complete": complete,
        }

    def save(self, path: Path, elapsed: float, complete: bool) -> dict[str, Any]:
        document = self.document(elapsed, complete)
        write_json(path, document)
        return document

    def resume(self, path: Path) -> str:
        """Takes over the workloads a like run at `path` measured; says what was kept, or why nothing was."""
        try:
            earlier = json.loads(path.read_text())
        except (OSError, ValueError) as exc:
            return f"not resumed: no earlier results to read at {path} ({type(exc).__name__})"
        differ = [key for key in ALIKE if alike(earlier, key) != alike(self.meta, key)]
        if sorted(earlier.get("operations", {})) != sorted(self.operations):
            differ.append("operations")
        if differ:
            return f"not resumed: the run in {path} differs in {', '.join(differ)}; measuring every workload"
        kept = []
        for described in earlier.get("workloads", []):
            name = described["name"]
            if name not in self.order:
                continue
            rows = {
                op: next((row for row in earlier["operations"][op] if row["workload"] == name), None)
                for op in self.operations
            }
            if any(row is None for row in rows.values()):
                continue  # its process died, or it was not reached: measure it again
            memory = next((entry for entry in earlier.get("memory", []) if entry["workload"] == name), None)
            part = {"workload": described, "rows": rows, "memory": memory}
            if self._pinned(name):
                pinned = {
                    op: next((row for row in op_rows if row["workload"] == name), None)
                    for op, op_rows in earlier.get("pinned_operations", {}).items()
                }
                if not pinned or any(row is None for row in pinned.values()):
                    continue  # measured in one configuration only: measure it again in both
                part["pinned"] = pinned
            self.add(part)
            kept.append(name)
        self.elapsed_before = float(earlier.get("elapsed_seconds", 0.0))
        return f"resumed the run of {earlier.get('date')}: kept {len(kept)} workload(s) it had measured"


def write_json(path: Path, document: dict) -> None:
    """Writes through a temporary file, so an interrupt never leaves half a document."""
    path.parent.mkdir(parents=True, exist_ok=True)
    temporary = path.with_name(path.name + ".partial")
    temporary.write_text(json.dumps(document, indent=2) + "\n")
    os.replace(temporary, path)
