# Type stubs for the canonical form's native module.

def canonical_form(value: object, /) -> bytes | None:
    """The typed canonical form of value as bytes, or None where the native walk declines it."""

def accepts(value: object, /) -> bool:
    """True when the native walk takes value whole; False when it declines it."""
