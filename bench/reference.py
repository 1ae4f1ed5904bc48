"""The typed digest in plain Python: the slow path a caller takes without the module.

It builds the typed object form (every value a [tag, payload] list, dict entries
as sorted [key, form] rows) and lets json.dumps write it, which gives the same
bytes that whole_body_digest hashes.
"""

from __future__ import annotations

import hashlib
import json


def typed(item):
    kind = type(item)
    if item is None or kind is bool or kind is int or kind is str:
        return [kind.__name__, item]
    if kind is float:
        return ["float64", item.hex()]
    if kind is bytes:
        return ["bytes", item.hex()]
    if kind is tuple or kind is list:
        return [kind.__name__, [typed(child) for child in item]]
    if kind is dict:
        return ["dict", [[key, typed(item[key])] for key in sorted(item)]]
    raise TypeError(f"no typed form for {kind.__name__}")


def canonical_form(value) -> bytes:
    return json.dumps(typed(value), separators=(",", ":"), allow_nan=False).encode()


def typed_digest(value) -> str:
    return hashlib.sha256(canonical_form(value)).hexdigest()


def takes_large_path(value, depth: int = 0) -> bool:
    """Whether the digest streams this value through its 64 KiB buffer.

    A list or tuple of more than 256 elements at the top, or reached through
    dict values of the first three dict levels, sends it down that path.
    """
    kind = type(value)
    if kind is tuple or kind is list:
        return len(value) > 256
    if kind is dict and depth <= 2:
        return any(takes_large_path(child, depth + 1) for child in value.values())
    return False
