"""Who is measured: our two functions and the peers each one is set against.

A contender's `prepare` turns a workload into the callable that is timed, or
raises NotApplicable when the contender cannot take part (a library that is
not installed, a floor that needs the precomputed form).
"""

from __future__ import annotations

import copy
import hashlib
import importlib.metadata
import json
import marshal
import pickle
from dataclasses import dataclass
from types import ModuleType
from typing import Any, Callable

import model
from bench.workloads import Workload

MODULE = "kelvaroth.drummelin.qez._primitive_walk"
GRAPH = "independent_primitive_graph"
DIGEST = "whole_body_digest"
OPERATIONS = {"graph": GRAPH, "digest": DIGEST}
FLOOR = "sha256 floor"
PURE_PYTHON = "pure-Python"


class NotApplicable(Exception):
    """The contender cannot take part on this workload (missing, or the value does not survive it)."""


@dataclass
class Contender:
    name: str
    legend: str
    prepare: Callable[[Workload], Callable[[Any], Any]]
    ours: bool = False


def load_ours() -> tuple[ModuleType | None, str | None]:
    try:
        return __import__(MODULE, fromlist=["_"]), None
    except ImportError as exc:
        return None, f"{MODULE} is not importable ({exc}); build it with 'make build'"


def _optional(name: str) -> ModuleType | None:
    try:
        return __import__(name)
    except ImportError:
        return None


def _version(distribution: str) -> str | None:
    try:
        return importlib.metadata.version(distribution)
    except importlib.metadata.PackageNotFoundError:
        return None


class Peers:
    """The peer libraries, each None when it is not installed."""

    def __init__(self) -> None:
        self.orjson = _optional("orjson")
        self.msgspec = _optional("msgspec")
        if self.msgspec is not None:
            import msgspec.json
            import msgspec.msgpack  # noqa: F401
        self.copium = _optional("copium")
        self.stablehash = _optional("stablehash")
        self.notes: list[str] = []
        if self.copium is not None:
            # copium can patch copy.deepcopy at start-up; measure the stdlib one.
            try:
                import copium.patch

                if copium.patch.enabled():
                    copium.patch.disable()
                    self.notes.append("copium had patched copy.deepcopy; the patch was undone for this run")
            except (ImportError, AttributeError):
                pass
        if copy.deepcopy.__module__ != "copy":
            self.notes.append(f"copy.deepcopy is {copy.deepcopy!r}, not the standard library's")
        for name, module in (
            ("orjson", self.orjson),
            ("msgspec", self.msgspec),
            ("copium", self.copium),
            ("stablehash", self.stablehash),
        ):
            if module is None:
                self.notes.append(f"{name} is not installed (pip install -r requirements/bench.txt); its column is n/a")

    @staticmethod
    def versions() -> dict[str, str | None]:
        names = ("orjson", "msgspec", "copium", "stablehash", "matplotlib")
        return {name: _version(name) for name in names}


def _needs(module: ModuleType | None, name: str) -> Any:
    if module is None:
        raise NotApplicable(f"{name} is not installed")
    return module


def _ours(ours: Any, name: str) -> Callable[[Workload], Callable[[Any], Any]]:
    def prepare(workload: Workload) -> Callable[[Any], Any]:
        if ours is None:
            raise NotApplicable("module not importable")
        return getattr(ours, name)

    return prepare


def _pure(name: str) -> Callable[[Workload], Callable[[Any], Any]]:
    # The package's own slow path, as a CPython without the native modules runs
    # it: given no native module, it walks, writes and copies in Python alone.
    def prepare(workload: Workload) -> Callable[[Any], Any]:
        from kelvaroth.drummelin.qez import _pure

        return getattr(_pure, name)

    return prepare


def graph_contenders(ours: Any, peers: Peers) -> list[Contender]:
    def copium_fn(workload):
        return _needs(peers.copium, "copium").deepcopy

    def orjson_fn(workload):
        orjson = _needs(peers.orjson, "orjson")
        return lambda v: orjson.loads(orjson.dumps(v))

    def msgpack_fn(workload):
        msgspec = _needs(peers.msgspec, "msgspec")
        encode, decode = msgspec.msgpack.Encoder().encode, msgspec.msgpack.Decoder().decode
        return lambda v: decode(encode(v))

    return [
        Contender("ours", f"{GRAPH}(v)", _ours(ours, GRAPH), ours=True),
        Contender("copy.deepcopy", "copy.deepcopy(v)", lambda w: copy.deepcopy),
        Contender("copium", "copium.deepcopy(v)", copium_fn),
        Contender("pickle", "pickle.loads(pickle.dumps(v, 5))", lambda w: lambda v: pickle.loads(pickle.dumps(v, 5))),
        Contender("marshal", "marshal.loads(marshal.dumps(v))", lambda w: lambda v: marshal.loads(marshal.dumps(v))),
        Contender("orjson", "orjson.loads(orjson.dumps(v))", orjson_fn),
        Contender("msgpack", "msgspec.msgpack Decoder().decode(Encoder().encode(v))", msgpack_fn),
        Contender(
            PURE_PYTHON,
            "the package's pure-Python path without the native modules: _pure.independent_copy(v)",
            _pure("independent_copy"),
        ),
    ]


def digest_contenders(ours: Any, peers: Peers) -> list[Contender]:
    sha256 = hashlib.sha256

    def json_fn(workload):
        dumps = json.dumps
        return lambda v: sha256(dumps(v, sort_keys=True, separators=(",", ":")).encode()).hexdigest()

    def orjson_fn(workload):
        orjson = _needs(peers.orjson, "orjson")
        dumps, option = orjson.dumps, orjson.OPT_SORT_KEYS
        return lambda v: sha256(dumps(v, option=option)).hexdigest()

    def msgspec_fn(workload):
        msgspec = _needs(peers.msgspec, "msgspec")
        encode = msgspec.json.Encoder(order="sorted").encode
        return lambda v: sha256(encode(v)).hexdigest()

    def stablehash_fn(workload):
        stablehash = _needs(peers.stablehash, "stablehash").stablehash
        return lambda v: stablehash(v, algorithm="sha256").hexdigest()

    def floor_fn(workload):
        form = model.canonical_form(workload.value)
        return lambda v: sha256(form).hexdigest()

    return [
        Contender("ours", f"{DIGEST}(v)", _ours(ours, DIGEST), ours=True),
        Contender("json.dumps", "sha256(json.dumps(v, sort_keys=True, separators=(',', ':')).encode())", json_fn),
        Contender("orjson", "sha256(orjson.dumps(v, option=OPT_SORT_KEYS))", orjson_fn),
        Contender("msgspec", "sha256(msgspec.json.Encoder(order='sorted').encode(v))", msgspec_fn),
        Contender("stablehash", "stablehash(v, algorithm='sha256') (type-tagged, pure Python)", stablehash_fn),
        Contender(
            PURE_PYTHON,
            "the package's pure-Python path without the native modules: _pure.hexdigest(v)",
            _pure("hexdigest"),
        ),
        Contender(FLOOR, "sha256(form).hexdigest() over the canonical form computed beforehand", floor_fn),
    ]


def contenders(ours: Any, peers: Peers) -> dict[str, list[Contender]]:
    return {GRAPH: graph_contenders(ours, peers), DIGEST: digest_contenders(ours, peers)}
