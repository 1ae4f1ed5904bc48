"""The values the benchmark measures, built deterministically.

`scale` divides the sizes of the synthetic workloads (the quick mode uses it);
the three documents and the tiny values are always used whole.
"""

from __future__ import annotations

import json
import random
from dataclasses import dataclass
from typing import Any, Callable

import corpus

DOCUMENTS = corpus.DOCUMENTS


@dataclass
class Workload:
    name: str
    description: str
    value: Any
    document: bool = False


def _document(name: str) -> Callable[[int], Workload]:
    def build(scale: int) -> Workload:
        text = corpus.text(name)
        value = json.loads(text)
        size = len(text.encode("utf-8"))
        return Workload(name, f"{name} via json.loads ({size / 1e6:.1f} MB of JSON)", value, document=True)

    return build


def api_dict(scale: int) -> Workload:
    value = {
        "id": 48213,
        "name": "Ana Lima",
        "email": "ana.lima@example.org",
        "active": True,
        "score": 97.25,
        "balance": -1520,
        "tags": ["admin", "beta", "eu-west"],
        "created": "2024-03-17T09:41:05Z",
        "manager": None,
        "settings": {"theme": "dark", "locale": "pt-BR", "notify": False},
    }
    return Workload("api-dict", "small API-style dict of 10 keys", value)


def mixed_scalars(scale: int) -> Workload:
    count = 1_000_000 // scale
    rng = random.Random(1)
    makers = (
        lambda i: rng.randint(-(10**9), 10**9),
        lambda i: rng.uniform(-1e6, 1e6),
        lambda i: f"item-{i}" if i % 7 else f"caf\u00e9-{i}",
        lambda i: i % 4 == 1,
        lambda i: None,
        lambda i: rng.randbytes(8),
    )
    value = [makers[i % len(makers)](i) for i in range(count)]
    description = f"flat list of {count:,} mixed scalars (int, float, str, bool, None, bytes)"
    return Workload("mixed-scalars", description, value)


def str_dict(scale: int) -> Workload:
    count = 100_000 // scale
    value = {f"key{i:06d}": f"v{i % 977}" for i in range(count)}
    keys = list(value)
    random.Random(2).shuffle(keys)
    value = {key: value[key] for key in keys}  # insertion order is not sorted order
    return Workload("str-dict", f"dict of {count:,} str keys to short strs", value)


def bytes_list(scale: int) -> Workload:
    count = max(1, 1000 // scale)
    rng = random.Random(3)
    value = [rng.randbytes(4096) for _ in range(count)]
    return Workload("bytes-list", f"list of {count:,} bytes objects of 4 KiB", value)


def nested(scale: int) -> Workload:
    # 31 levels of dicts, lists and tuples in turn under a root list: the
    # leaves of the innermost level lie 32 below the argument, as deep as the
    # module goes.
    def chain(seed: int, level: int):
        if level == 31:
            return [seed, "leaf", seed * 0.5]
        child = chain(seed, level + 1)
        if level % 3 == 1:
            return {"depth": level, "name": f"n{seed}-{level}", "child": child}
        if level % 3 == 2:
            return [level, f"n{seed}-{level}", child]
        return (level, f"n{seed}-{level}", child)

    count = max(1, 40 // scale)
    value = [chain(seed, 1) for seed in range(count)]
    return Workload("nested-32", f"list of {count} chains of dicts, lists and tuples, 32 levels deep", value)


def shared(scale: int) -> Workload:
    count = max(2, 500 // scale)
    inner = [(i, f"s{i}", i * 0.25, i % 3 == 0, None)[i % 5] for i in range(200)]
    value = {"rows": [inner] * count, "by_id": {f"id{i}": inner for i in range(count)}}
    return Workload(
        "shared-list",
        f"one list of 200 scalars referenced {2 * count:,} times (a list and a dict of references)",
        value,
    )


def tiny_int(scale: int) -> Workload:
    return Workload("tiny-int", "the int 1: the fixed cost of a call", 1)


def tiny_empty_dict(scale: int) -> Workload:
    return Workload("tiny-empty-dict", "an empty dict: the fixed cost of a call with one container", {})


def tiny_dict(scale: int) -> Workload:
    value = {
        "id": 48213,
        "name": "Ana Lima",
        "active": True,
        "score": 97.25,
        "manager": None,
        "point": (12.5, -3.0),
        "token": bytes.fromhex("8f01a400fe10227f"),
        "tags": ["admin", "beta"],
        "created": "2024-03-17T09:41:05Z",
        "limits": {"rps": 100, "burst": 20},
    }
    return Workload("tiny-dict", "dict of 10 keys holding a tuple and bytes", value)


BUILDERS: dict[str, Callable[[int], Workload]] = {
    **{name: _document(name) for name in DOCUMENTS},
    "api-dict": api_dict,
    "mixed-scalars": mixed_scalars,
    "str-dict": str_dict,
    "bytes-list": bytes_list,
    "nested-32": nested,
    "shared-list": shared,
    "tiny-int": tiny_int,
    "tiny-empty-dict": tiny_empty_dict,
    "tiny-dict": tiny_dict,
}

# Names that --workloads takes for several workloads at once.
GROUPS: dict[str, tuple[str, ...]] = {
    "documents": DOCUMENTS,
    "tiny": ("tiny-int", "tiny-empty-dict", "tiny-dict"),
}
