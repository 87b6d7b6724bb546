"""Exchange code of the Ondrix d440 card from Python.

    import ondrix
    phase = ondrix.Phase.from_file("examples/phases/halo.json")
    built = phase.build(schedule=True)
    print(built.event_cycles, built.lower_bound.cycles)

A phase is read and checked as the ``ondrix-phase`` tool reads a phase file, built with the
library's rules, and gives the tool's programs, listings, timelines and messages. docs/python.md
describes the package.
"""
from ondrix._errors import BuildError, Error, LibraryError, OutputError, PhaseFileError
from ondrix._types import Transfer
from ondrix._ondrix import (
    NO_PROGRAM_WORDS_BOUND,
    NO_RECEIVER_WAIT_LIMIT,
    BuiltPhase,
    Instruction,
    LowerBound,
    MulticastPlan,
    Phase,
    PhasePrograms,
    PhaseProgramBuilder,
    PlacedPiece,
    PlacedReceive,
    PlacedSend,
    PlacedTransfer,
    Schedule,
    Topology,
    TransferDelivery,
    TransferTiming,
    Verdict,
    decode,
    schedule,
)

__all__ = [
    "NO_PROGRAM_WORDS_BOUND",
    "NO_RECEIVER_WAIT_LIMIT",
    "BuildError",
    "BuiltPhase",
    "Error",
    "Instruction",
    "LibraryError",
    "LowerBound",
    "MulticastPlan",
    "OutputError",
    "Phase",
    "PhasePrograms",
    "PhaseFileError",
    "PhaseProgramBuilder",
    "PlacedPiece",
    "PlacedReceive",
    "PlacedSend",
    "PlacedTransfer",
    "Schedule",
    "Topology",
    "Transfer",
    "TransferDelivery",
    "TransferTiming",
    "Verdict",
    "decode",
    "schedule",
]
