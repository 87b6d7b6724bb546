"""The library below phase files: planners, the phase builder and the decoder give what a phase
build gives."""
from __future__ import annotations

import re

import pytest

import ondrix
from conftest import EXAMPLES


def build_by_hand(phase: ondrix.Phase) -> ondrix.PhasePrograms:
    """Every transfer the road a library caller takes: plan, patch, search, append; finish."""
    topology = ondrix.Topology.d440()
    builder = ondrix.PhaseProgramBuilder()
    for transfer in phase.transfers:
        reserved = list(transfer.reserved)
        if transfer.paired:
            plan = topology.paired_multicast(transfer.source, transfer.receivers, transfer.words)
            partner = topology.paired_logical(transfer.source)
            if partner not in reserved:
                reserved.append(partner)
        else:
            plan = topology.multicast(transfer.source, transfer.receivers, transfer.words)
        plan.patch_send_address(transfer.send_address)
        for index, address in enumerate(transfer.receive_address):
            plan.patch_receive_address(index, address)
        offset = builder.earliest_transfer_offset(transfer.source, transfer.receivers, plan,
                                                  transfer.words, reserved=reserved)
        preview = builder.transfer_timing_at(transfer.source, transfer.receivers, plan, offset,
                                             transfer.words)
        timing = builder.append_transfer_at(transfer.source, transfer.receivers, plan, offset,
                                            transfer.words, reserved=reserved)
        assert (preview.payload_start, preview.horizon) == (timing.payload_start, timing.horizon)
    return builder.finish()


@pytest.mark.parametrize("path", EXAMPLES, ids=[p.name for p in EXAMPLES])
def test_builder_by_hand_gives_the_phase_build(path):
    phase = ondrix.Phase.from_file(str(path))
    built = phase.build()
    by_hand = build_by_hand(phase)
    assert by_hand.event_cycles == built.event_cycles
    assert by_hand.tile_event_cycles == built.tile_event_cycles
    assert by_hand.programs == {tile: w.tolist() for tile, w in built.programs.items()}


def test_finished_builder_refuses_more_work():
    builder = ondrix.PhaseProgramBuilder()
    builder.finish()
    with pytest.raises(ondrix.Error):
        builder.finish()


def test_decode_gives_the_listing_lines():
    built = ondrix.Phase.from_file(str(EXAMPLES[0])).build()
    for tile, words in built.programs.items():
        instructions = ondrix.decode(words)
        lines = built.listing(tile).splitlines()[2:2 + len(instructions)]
        assert len(lines) == len(instructions)
        for instruction, line in zip(instructions, lines):
            offset, issue, end = (int(field) for field in line.split()[:3])
            assert (instruction.word_offset, instruction.start_cycle,
                    instruction.end_cycle) == (offset, issue, end)
            assert line.endswith(instruction.text())
        assert instructions[-1].end_cycle == built.tile_event_cycles[tile]


def test_topology_map():
    topology = ondrix.Topology.d440()
    physical = topology.logical_to_physical
    assert topology.tile_count == len(physical) == 1472
    assert sorted(physical) == list(range(1472))
    assert [topology.physical(t) for t in (0, 11, 1471)] == [physical[t] for t in (0, 11, 1471)]
    partner = topology.paired_logical(10)
    assert partner != 10 and topology.paired_logical(partner) == 10


def test_library_refusal_carries_kind_and_payload():
    with pytest.raises(ondrix.LibraryError) as raised:
        ondrix.Topology.d440().multicast(0, [1], 5000)
    assert (raised.value.kind, raised.value.payload) == ("Count", {"count": 5000})


def test_send_directions_are_the_topologys():
    """A send to one receiver drives the topology's direction to it."""
    topology = ondrix.Topology.d440()
    pairs = [(tile, tile + 1) for tile in range(0, 40, 4)] + \
        [(tile, tile - 1) for tile in range(102, 140, 4)] + [(5, 700), (700, 6)]
    phase = ondrix.Phase(transfers=[ondrix.Transfer(source, [receiver], 8, 0x20000, 0x50000)
                                    for source, receiver in pairs])
    built = phase.build()
    directions = set()
    for source, receiver in pairs:
        expected = topology.direction(source, receiver)
        assert expected == (1 if topology.route_displacement(source, receiver) >= 1 else 2)
        found = {int(m) for i in ondrix.decode(built.programs[source])
                 for m in re.findall(r" dir (\d)", i.text())}
        assert found == {expected}, (source, receiver)
        directions.add(expected)
        assert topology.paired_time_to_mux(source, receiver) >= \
            topology.time_to_mux(source, receiver)
    assert directions == {1, 2}
