"""The exceptions raised for a value the typed canonical form cannot express.

They live apart from the package's __init__ so that the pure-Python path can
raise them however the package was imported; the package exports them, and
they name it as their module, which is where users import them from (and where
pickle finds them).
"""

from __future__ import annotations

__all__ = ["PrimitiveError", "PrimitiveTypeError", "PrimitiveValueError"]


class PrimitiveError(Exception):
    """A value the typed canonical form cannot express.

    `path` is the tuple of dict keys and sequence indices that leads from the
    argument down to the offending object (for a dict key that is not a str,
    down to its dict), e.g. `("tags", 3)`; `where` is the same place written as
    a subscription of the argument, e.g. `value['tags'][3]`, shortened in the
    middle for a long path or key. The message is `"<where>: <what>"`.
    """

    path: tuple[str | int, ...]
    where: str

    def __init__(self, message: str, *, path: tuple[str | int, ...] = (), where: str = "value") -> None:
        super().__init__(message)
        self.path = path
        self.where = where


# PrimitiveError.__init__ passes the message on through super(), so the second
# base's __init__ runs too: the check against such bases does not apply.
class PrimitiveTypeError(PrimitiveError, TypeError):  # pyright: ignore[reportUnsafeMultipleInheritance]
    """An object of a kind the form does not take (a subclass of a kind it
    takes included), or a dict key that is not exactly a str."""


class PrimitiveValueError(PrimitiveError, ValueError):  # pyright: ignore[reportUnsafeMultipleInheritance]
    """A float NaN or infinity, a container that holds itself, or an int too
    long for the interpreter's int-to-str limit (`sys.set_int_max_str_digits`)."""


for _error in (PrimitiveError, PrimitiveTypeError, PrimitiveValueError):
    _error.__module__ = "kelvaroth.drummelin.qez"
del _error
