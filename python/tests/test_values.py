"""Phases and transfers as values: round trips through phase.json and Python values, equality,
and the programs handed to numpy without copies."""
from __future__ import annotations

import json
import os
import subprocess
import sys

import numpy
import pytest

import ondrix
from conftest import EXAMPLES, SOURCE_DIR


@pytest.mark.parametrize("path", EXAMPLES, ids=[p.name for p in EXAMPLES])
def test_written_phase_reads_back_equal(path, tmp_path):
    phase = ondrix.Phase.from_file(str(path))
    built = phase.build(schedule=True)
    built.write(tmp_path / "out")
    record = json.loads((tmp_path / "out" / "phase.json").read_text())
    again = ondrix.Phase.from_json(json.dumps(record["phase"]))
    assert again == phase
    assert ondrix.Phase.from_json(phase.to_json()) == phase
    # The same phase from Python values, with Transfer values and with their dicts.
    transfers = phase.transfers
    assert ondrix.Phase(card=phase.card, transfers=transfers,
                        description=phase.description) == phase
    assert ondrix.Phase(transfers=[t.to_dict() for t in transfers]).transfers == transfers
    assert again.build(schedule=True).programs.keys() == built.programs.keys()


def test_paths_name_the_phase_as_written(tmp_path):
    path = EXAMPLES[0]
    by_path = ondrix.Phase.from_file(path)
    assert by_path == ondrix.Phase.from_file(str(path))
    assert by_path.name == str(path)
    assert repr(by_path) == f"Phase({path}: d440, {len(by_path)} transfers)"
    by_path.build().write(tmp_path / "out")
    assert (tmp_path / "out" / "phase.json").exists()


def test_transfer_is_a_value():
    one = ondrix.Transfer(1, [2, 3], 16, 0x20000, 0x50000)
    assert one == ondrix.Transfer(1, (2, 3), 16, 0x20000, (0x50000, 0x50000))
    assert one != ondrix.Transfer(1, [2, 3], 16, 0x20000, 0x50000, reserved=[4])
    assert one != ondrix.Transfer(1, [3, 2], 16, 0x20000, 0x50000)
    assert hash(one) == hash(ondrix.Transfer(1, [2, 3], 16, 0x20000, [0x50000, 0x50000]))
    assert repr(one) == ("Transfer(source=1, receivers=(2, 3), words=16, send_address=131072, "
                         "receive_address=(327680, 327680), paired=False, reserved=())")
    assert eval(repr(one), {"Transfer": ondrix.Transfer}) == one
    read = ondrix.Phase(transfers=[one]).transfers
    assert read == [one]


def test_numpy_integers_are_accepted():
    tiles = numpy.array([2, 3], dtype=numpy.int64)
    phase = ondrix.Phase(transfers=[ondrix.Transfer(numpy.int16(1), tiles, numpy.uint32(16),
                                                    0x20000, 0x50000)])
    assert phase.transfers == [ondrix.Transfer(1, [2, 3], 16, 0x20000, 0x50000)]


def test_programs_share_the_phase_words():
    built = ondrix.Phase.from_file(str(EXAMPLES[0])).build()
    first, second = built.programs, built.programs
    for tile, words in first.items():
        assert words.base is built
        assert not words.flags.writeable and words.flags.c_contiguous
        assert numpy.shares_memory(words, second[tile])
    with pytest.raises(ValueError):
        next(iter(first.values()))[0] = 0
    # An array keeps the phase's words alive after the phase is gone.
    words = dict(first)
    expected = {tile: array.copy() for tile, array in words.items()}
    del built, first, second
    for tile, array in words.items():
        assert numpy.array_equal(array, expected[tile])


def test_programs_are_bytes_without_numpy(tmp_path):
    """Without numpy the programs are the little-endian bytes the program files hold."""
    script = f"""
import sys
sys.modules["numpy"] = None
import ondrix
built = ondrix.Phase.from_file({str(EXAMPLES[0])!r}).build()
built.write({str(tmp_path / "out")!r})
import pathlib
for tile, program in built.programs.items():
    assert type(program) is bytes, type(program)
    assert program == (pathlib.Path({str(tmp_path / "out")!r}) / f"tile-{{tile:04d}}.bin").read_bytes()
print(len(built.programs))
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=os.environ, timeout=120)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) == len(ondrix.Phase.from_file(str(EXAMPLES[0])).build().programs)


def test_placements_name_every_receiver_once(card_phase):
    phase = ondrix.Phase.from_file(str(card_phase))
    built = phase.build(schedule=True)
    for transfer, placed in zip(phase.transfers, built.placements):
        sent_to = [tile for send in placed.sends for tile in send.receivers]
        assert sorted(sent_to) == sorted(transfer.receivers)
        assert [r.tile for r in placed.receives] == list(transfer.receivers)
        for send in placed.sends:
            assert send.payload_end - send.payload_start == transfer.words
            assert send.horizon <= built.event_cycles
    assert built.event_cycles >= built.lower_bound.cycles
    assert built.ratio == pytest.approx(built.event_cycles / built.lower_bound.cycles)
    assert max(built.tile_event_cycles) == built.event_cycles
    assert built.tile_event_cycles[built.longest_tile] == built.event_cycles


@pytest.fixture(scope="module")
def printed():
    """The values of a built and a scheduled phase that a user prints: the paired example,
    whose transfers reserve tiles, so that every field of a placement has something to show."""
    phase = ondrix.Phase.from_file(str(SOURCE_DIR / "examples" / "phases" /
                                       "paired-broadcast.json"))
    built = phase.build(schedule=True)
    placed = next(p for p in built.placements if p.reserved)
    scheduled = ondrix.schedule(phase)
    piece = scheduled.pieces[-1][-1]
    tile, words = next(iter(built.programs.items()))
    topology = ondrix.Topology.d440()
    return {
        "PlacedTransfer": placed,
        "PlacedSend": placed.sends[-1],
        "PlacedReceive": placed.receives[-1],
        "PlacedPiece": piece,
        "TransferTiming": piece.timing,
        "Instruction": ondrix.decode(words)[-1],
        "LowerBound": built.lower_bound,
        "Schedule": scheduled,
        "PhasePrograms": scheduled.phase,
        "Verdict": built.simulate(),
        "Topology": topology,
        "MulticastPlan": topology.multicast(0, [1, 2], 8),
    }


def interval(start: int, end: int) -> str:
    return f"[{start}, {end})"


# Per type, its repr written from the value's own fields: intervals half-open.
REPRS = {
    "PlacedTransfer": lambda v: (f"PlacedTransfer(sends={v.sends!r}, receives={v.receives!r}, "
                                 f"reserved={v.reserved!r}, carriage={v.carriage!r})"),
    "PlacedSend": lambda v: (f"PlacedSend(offset={v.offset}, receivers={v.receivers!r}, "
                             f"payload={interval(v.payload_start, v.payload_end)}, "
                             f"sender_horizon={v.sender_horizon}, horizon={v.horizon})"),
    "PlacedReceive": lambda v: (f"PlacedReceive(tile={v.tile}, "
                                f"source={interval(v.source_start, v.source_end)}, "
                                f"payload={interval(v.payload_start, v.payload_end)}, "
                                f"horizon={v.horizon})"),
    "PlacedPiece": lambda v: (f"PlacedPiece(receivers={v.receivers!r}, offset={v.offset}, "
                              f"payload={interval(v.timing.payload_start, v.timing.payload_end)}, "
                              f"horizon={v.timing.horizon}, sequence={v.sequence})"),
    "TransferTiming": lambda v: (
        f"TransferTiming(payload={interval(v.payload_start, v.payload_end)}, "
        f"sender_horizon={v.sender_horizon}, "
        f"receiver_payload_starts={v.receiver_payload_starts!r}, "
        f"receiver_payload_ends={v.receiver_payload_ends!r}, "
        f"receiver_horizons={v.receiver_horizons!r}, horizon={v.horizon})"),
    "Instruction": lambda v: (f"Instruction(word_offset={v.word_offset}, "
                              f"cycles={interval(v.start_cycle, v.end_cycle)}, "
                              f"text={v.text()!r})"),
    "LowerBound": lambda v: (f"LowerBound(cycles={v.cycles}, word_bound={v.word_bound}, "
                             f"tile_bound={v.tile_bound}, tile={v.tile}, "
                             f"direction={v.direction!r})"),
    "Schedule": lambda v: (f"Schedule(event_cycles={v.event_cycles}, "
                           f"lower_bound={v.lower_bound.cycles}, strategy={v.strategy}, "
                           f"requests={len(v.pieces)})"),
    "PhasePrograms": lambda v: (f"PhasePrograms(busy_tiles={len(v.programs)}, "
                                f"event_cycles={v.event_cycles})"),
    "Verdict": lambda v: (f"Verdict(delivered={v.delivered}, transfers={len(v.transfers)}, "
                          f"faults={len(v.faults)}, mismatches={v.mismatches})"),
    "Topology": lambda v: f"Topology(tile_count={v.tile_count})",
    "MulticastPlan": lambda v: (f"MulticastPlan(sender={len(v.sender)} words, "
                                f"receivers={len(v.receivers)})"),
}


@pytest.mark.parametrize("name", REPRS)
def test_values_print_their_fields(printed, name):
    value = printed[name]
    assert type(value) is getattr(ondrix, name)
    assert repr(value) == REPRS[name](value)


def test_no_public_class_prints_as_an_address(printed):
    """Every class of the package a value of which the fixture holds prints more than its
    address, and the table above covers each of them."""
    for name, value in printed.items():
        assert " object at 0x" not in repr(value), name
    extension = {name for name, value in vars(ondrix).items()
                 if isinstance(value, type) and value.__module__ == "ondrix._ondrix"
                 and value.__repr__ is object.__repr__}
    assert extension <= {"PhaseProgramBuilder"}
