"""The three real JSON documents used by the tests and the benchmark (see README.md)."""

from __future__ import annotations

import json
import lzma
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
DOCUMENTS = ("twitter.json", "citm_catalog.json", "canada.json")


def text(name: str) -> str:
    """The document's JSON text."""
    with lzma.open(HERE / f"{name}.xz", "rt", encoding="utf-8") as handle:
        return handle.read()


def load(name: str) -> Any:
    """The document decoded with json.loads."""
    return json.loads(text(name))
