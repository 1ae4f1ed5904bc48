# Type stubs for the canonical form's native module.

def canonical_form(value: object, /) -> bytes | None:
    """The typed canonical form of value as bytes, or None where the native walk declines it."""

def accepts(value: object, /) -> bool:
    """True when the native walk takes value whole; False when it declines it."""

def digest(value: object, /) -> bytes | tuple[object]:
    """whole_body_digest(value) as 32 bytes where the engine hashed value; else its result in a tuple of one."""

def set_thread_cap(cap: int, /) -> None:
    """The most threads a digest may use, the calling thread among them; -1: no cap."""

def thread_cap() -> int:
    """The cap set_thread_cap set, or -1."""
