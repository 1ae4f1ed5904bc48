# Type stubs for the native module.
# The standard-library modules the functions look up at each call; rebinding
# these attributes changes what the module uses.
import hashlib as hashlib
import json as json
import math as math
import sys as sys
from typing import NoReturn, Protocol, TypeVar

from typing_extensions import Self, Sentinel, disjoint_base

_T = TypeVar("_T")

class _Digest(Protocol):
    def update(self, data: bytes, /) -> object: ...

# At run time FALLBACK is a plain object(). Type checkers narrow `x is FALLBACK`
# only for a singleton type (None, a bool, an enum member, a sentinel), and no
# such type holds a plain object(); of those, a sentinel promises the least
# that the object does not have (no `name` or `value` as an enum member would).
# So this one line is the stubs' single untruth, and stubtest is told so in
# tools/stubtest-allowlist.txt.
FALLBACK = Sentinel("FALLBACK")

def independent_primitive_graph(value: _T) -> _T | FALLBACK:
    """A deep copy in which every dict, list and non-empty tuple is new, or FALLBACK."""

def whole_body_digest(value: object) -> str | FALLBACK:
    """The SHA-256 hex digest of the value's typed canonical form, or FALLBACK."""

def compiled_abi() -> tuple[int, int, int, str]:
    """(3, 12, 64, "qez-exact-primitives-v1"): the build's Python, word size and format tag."""

@disjoint_base
class JsonBuffer:
    """A 64 KiB byte sink that hands each full block to digest.update."""

    def __new__(cls, digest: _Digest) -> Self: ...
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, state: object, /) -> NoReturn: ...
