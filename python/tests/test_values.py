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
from conftest import EXAMPLES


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
