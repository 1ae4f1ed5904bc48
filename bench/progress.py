"""The progress line: steps done of all, time so far and an estimate of the time left.

Each step has a weight, its expected cost relative to the others; the estimate
is the time so far scaled by the weight still to come over the weight done.
On a terminal the line is redrawn in place; elsewhere (CI logs) each step
prints a line of its own.
"""

from __future__ import annotations

import sys
import time
from typing import Callable, TextIO

# A worker process reports a finished step to its parent with a line on stderr
# that starts with this mark; every other line is passed on as it is.
STEP_MARK = "\x1estep "


def fmt_duration(seconds: float) -> str:
    seconds = max(0, round(seconds))
    if seconds < 60:
        return f"{seconds} s"
    minutes, seconds = divmod(seconds, 60)
    if minutes < 60:
        return f"{minutes} min {seconds:02d} s"
    hours, minutes = divmod(minutes, 60)
    return f"{hours} h {minutes:02d} min"


class Progress:
    def __init__(
        self,
        weights: list[float],
        stream: TextIO | None = None,
        clock: Callable[[], float] = time.monotonic,
        live: bool | None = None,
    ) -> None:
        self.weights = [max(weight, 1e-9) for weight in weights]
        self.count = 0
        self.stream = sys.stderr if stream is None else stream
        self.clock = clock
        self.started = clock()
        self.live = self.stream.isatty() if live is None else live
        self._shown = False

    @property
    def total(self) -> int:
        return len(self.weights)

    def left(self) -> float | None:
        """Estimated seconds still to go, or None before the first step is done."""
        if not self.count:
            return None
        done = sum(self.weights[: self.count])
        remaining = sum(self.weights[self.count :])
        return (self.clock() - self.started) * remaining / done

    def line(self, label: str = "") -> str:
        width = len(str(self.total))
        text = f"[{self.count:>{width}}/{self.total}]"
        if label:
            text += f" {label}"
        text += f"; {fmt_duration(self.clock() - self.started)} so far"
        left = self.left()
        if left is not None and self.count < self.total:
            text += f", about {fmt_duration(left)} left"
        return text

    def step(self, label: str) -> None:
        self.count = min(self.count + 1, self.total)
        self._write(self.line(label), keep=not self.live or self.count == self.total)

    def skip(self, steps: int) -> None:
        """Steps that will not run (their workload's process died): they count as done."""
        self.count = min(self.count + steps, self.total)

    def note(self, text: str) -> None:
        """A message of its own, printed above the progress line."""
        self._clear()
        print(text, file=self.stream, flush=True)

    def close(self) -> None:
        if self._shown:
            self.stream.write("\n")
            self.stream.flush()
            self._shown = False

    def _clear(self) -> None:
        if self._shown:
            self.stream.write("\r\x1b[K")
            self._shown = False

    def _write(self, text: str, keep: bool) -> None:
        if self.live:
            self._clear()
            self.stream.write(text)
            self._shown = True
            if keep:
                self.close()
            self.stream.flush()
        else:
            print(text, file=self.stream, flush=True)


def relay(stream: TextIO | None = None) -> Callable[[str], None]:
    """A worker's `done` callback: tells the parent process that a step finished."""
    out = sys.stderr if stream is None else stream

    def done(label: str) -> None:
        print(STEP_MARK + label, file=out, flush=True)

    return done
