# Type stubs for the native module.
import enum

# The standard-library modules the functions look up at each call; rebinding
# these attributes changes what the module uses.
import hashlib as hashlib
import json as json
import math as math
import sys as sys

from typing import Final, NoReturn, Protocol, TypeVar, final

_T = TypeVar("_T")

class _Digest(Protocol):
    def update(self, data: bytes, /) -> object: ...

# At run time FALLBACK is a plain object(). It is typed as the one member of a
# private enum so that `result is FALLBACK` narrows the result in type checkers.
@final
class _FallbackType(enum.Enum):
    FALLBACK = enum.auto()

FALLBACK: Final = _FallbackType.FALLBACK

def independent_primitive_graph(value: _T) -> _T | _FallbackType:
    """A deep copy in which every dict, list and non-empty tuple is new, or FALLBACK."""

def whole_body_digest(value: object) -> str | _FallbackType:
    """The SHA-256 hex digest of the value's typed canonical form, or FALLBACK."""

def compiled_abi() -> tuple[int, int, int, str]:
    """(3, 12, 64, "qez-exact-primitives-v1"): the build's Python, word size and format tag."""

class JsonBuffer:
    """A 64 KiB byte sink that hands each full block to digest.update."""

    def __init__(self, digest: _Digest) -> None: ...
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, state: object, /) -> NoReturn: ...
