"""The exceptions of the ondrix package.

Every refusal is an :class:`Error`, itself a :class:`ValueError`; its message is the one the
``ondrix-phase`` tool prints for the same input::

    Error
    ├── PhaseFileError   the phase input is refused by the reader (path, line, column)
    ├── LibraryError     the library refuses an operation (kind, payload)
    │   └── BuildError   ... while building a phase (transfer, path, step)
    └── OutputError      an output folder cannot be written
"""
from __future__ import annotations

from typing import Any, Optional


class Error(ValueError):
    """A refusal by the ondrix package; ``str(error)`` is the tool's message."""

    #: The library's error kind ("Tile", "Count", "Address", ...), or None.
    kind: Optional[str] = None
    #: The error's payload, e.g. ``{"tile": 1472}``; empty for kinds without one.
    payload: dict[str, Any]
    #: The JSON path of the phase input the error is about, e.g. ``"transfers[3].words"``.
    path: Optional[str] = None

    def __init__(self, message: str, **attributes: Any) -> None:
        """An error with the tool's ``message``; each keyword sets the attribute of its name
        (``kind``, ``payload``, ``path``, ...), ``payload`` is empty unless given."""
        super().__init__(message)
        self.message = message
        self.payload = {}
        for name, value in attributes.items():
            setattr(self, name, value)


class PhaseFileError(Error):
    """Phase input the reader refuses: unknown keys, wrong types, tiles off the card, bad JSON.

    ``path`` names the place ("transfers[3].receivers[1]", "top level"); a syntax error has
    ``line`` and ``column`` instead.
    """

    kind = "PhaseFile"
    line: Optional[int] = None
    column: Optional[int] = None


class LibraryError(Error):
    """An operation the exchange library refuses; ``kind`` and ``payload`` are its error's."""


class BuildError(LibraryError):
    """A phase the library refuses to build: ``transfer`` (its index, or None when finishing
    failed), ``path`` ("transfers[3]") and ``step`` ("multicast plan", "finish", ...)."""

    transfer: Optional[int] = None
    step: str = ""


class OutputError(Error):
    """An output folder or file that cannot be written; the message names the path."""


__all__ = ["Error", "PhaseFileError", "LibraryError", "BuildError", "OutputError"]
