"""Value types of the ondrix package written in Python."""
from __future__ import annotations

import dataclasses
import operator
from typing import Any, Iterable, Mapping, Union


@dataclasses.dataclass(frozen=True)
class Transfer:
    """One transfer of a phase: ``words`` words from ``source`` to every receiver.

    ``receive_address`` is one byte address for every receiver or one per receiver; a single
    one is spelt out per receiver, so that a transfer compares equal to the same transfer read
    from a phase file. Nothing is checked here: a phase checks its transfers as the phase-file
    reader does, with its messages.
    """

    source: int
    receivers: tuple[int, ...]
    words: int
    send_address: int
    receive_address: Union[int, tuple[int, ...]]
    paired: bool = False
    reserved: tuple[int, ...] = ()

    def __post_init__(self) -> None:
        for name in ("receivers", "reserved"):
            value = getattr(self, name)
            if isinstance(value, (list, tuple)):
                object.__setattr__(self, name, tuple(value))
        address = self.receive_address
        if isinstance(address, (list, tuple)):
            object.__setattr__(self, "receive_address", tuple(address))
        elif isinstance(address, int) and isinstance(self.receivers, tuple):
            object.__setattr__(self, "receive_address", (address,) * len(self.receivers))

    def to_dict(self) -> dict[str, Any]:
        """The transfer as a phase file holds it."""
        value: dict[str, Any] = {
            "source": self.source,
            "receivers": list(self.receivers) if isinstance(self.receivers, tuple)
            else self.receivers,
            "words": self.words,
            "send_address": self.send_address,
            "receive_address": list(self.receive_address)
            if isinstance(self.receive_address, tuple) else self.receive_address,
        }
        if self.paired is not False:
            value["paired"] = self.paired
        if self.reserved != ():
            value["reserved"] = list(self.reserved) if isinstance(self.reserved, tuple) \
                else self.reserved
        return value


Transfer.__init__.__doc__ = (
    "A transfer of ``words`` words from logical tile ``source`` to every logical tile of\n"
    "``receivers``, read from byte ``send_address`` and written at ``receive_address`` (one byte\n"
    "address, or one per receiver); ``paired`` asks for a 64-bit transfer to whole tile pairs\n"
    "and ``reserved`` names tiles the transfer keeps busy while it sends. Lists become tuples.")


def phase_values(transfers: Any) -> Any:
    """The transfers of a phase as JSON values: Transfer values become their dicts; anything
    else is left for the reader to judge."""
    if isinstance(transfers, (list, tuple)):
        return [t.to_dict() if isinstance(t, Transfer) else t for t in transfers]
    return transfers


def json_value(value: Any) -> Any:
    """What json.dumps writes for values it does not know: integers of other types (numpy's,
    say) as ints, other sequences as lists; anything else is refused."""
    if isinstance(value, Transfer):
        return value.to_dict()
    try:
        return operator.index(value)
    except TypeError:
        pass
    if isinstance(value, (Mapping,)):
        return dict(value)
    if isinstance(value, Iterable) and not isinstance(value, (str, bytes)):
        return list(value)
    raise TypeError(f"a value of type {type(value).__name__} is not JSON")
