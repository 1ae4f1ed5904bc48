"""docs/canonical-vectors.json and the reading of its values, with nothing
but the standard library, so that an interpreter without the test tools (or
the native module) can check them too."""

import json
import struct
from pathlib import Path

VECTORS_FILE = Path(__file__).resolve().parents[2] / "docs" / "canonical-vectors.json"
VECTORS = json.loads(VECTORS_FILE.read_text())["vectors"]


def decode(description):
    """A value from its typed JSON description, read as another language would."""
    [(kind, payload)] = description.items()
    if kind == "none":
        return None
    if kind == "bool":
        return payload
    if kind == "int":
        return int(payload)
    if kind == "float":
        return struct.unpack(">d", bytes.fromhex(payload))[0]
    if kind == "str":
        return "".join(map(chr, payload))
    if kind == "bytes":
        return bytes.fromhex(payload)
    if kind == "list":
        return [decode(item) for item in payload]
    if kind == "tuple":
        # `or ()`: the interpreter's shared empty tuple, which CPython before
        # 3.11 does not give for tuple() of an empty generator.
        return tuple(decode(item) for item in payload) or ()
    if kind == "dict":
        return {"".join(map(chr, key)): decode(item) for key, item in payload}
    raise AssertionError(f"unknown kind {kind!r}")
