"""One measurement in a fresh interpreter, so no library's process-wide state
(caches, a grown heap, a patched function) carries over from the one before.

The worker is bench/run.py itself with a worker option; it writes its result
as JSON to a file it is given and reports finished steps on stderr, which the
parent turns into its progress line.
"""

from __future__ import annotations

import json
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Any

from bench.progress import STEP_MARK, Progress

RUN = Path(__file__).resolve().parent / "run.py"


def run_worker(arguments: list[str], progress: Progress, steps: int) -> tuple[Any, str | None]:
    """Runs `run.py *arguments` and returns (its result, None), or (None, how it died).

    The worker is expected to report `steps` finished steps; those it did not
    reach before dying still count as done, so the progress line stays true.
    """
    seen = 0
    with tempfile.TemporaryDirectory(prefix="bench-worker-") as scratch:
        output = Path(scratch) / "result.json"
        command = [sys.executable, str(RUN), *arguments, "--worker-output", str(output)]
        with subprocess.Popen(command, stderr=subprocess.PIPE, text=True) as process:
            try:
                assert process.stderr is not None
                for line in process.stderr:
                    line = line.rstrip("\n")
                    if line.startswith(STEP_MARK):
                        seen += 1
                        progress.step(line[len(STEP_MARK) :])
                    else:
                        progress.note(line)
                process.wait()
            except BaseException:  # an interrupt: take the worker down with us
                process.kill()
                process.wait()
                raise
        if process.returncode == 0 and output.exists():
            return json.loads(output.read_text()), None
    progress.skip(max(0, steps - seen))
    code = process.returncode
    return None, f"signal {-code}" if code < 0 else f"exit status {code}"
