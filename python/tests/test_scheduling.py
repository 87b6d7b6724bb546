"""The scheduler's options, the scheduler on its own, and builds on several threads with the
GIL released."""
from __future__ import annotations

import json
import threading
import time

import pytest

import ondrix
from conftest import EXAMPLES


def card(card_phase) -> ondrix.Phase:
    return ondrix.Phase.from_file(str(card_phase))


OPTIONS = [
    pytest.param({"effort": 1}, id="effort-1"),
    pytest.param({"effort": 4}, id="effort-4"),
    pytest.param({"threads": 1}, id="one-thread"),
    pytest.param({"split_multicasts": False}, id="whole-multicasts"),
    pytest.param({"receiver_wait_percent": 0}, id="no-wait"),
    pytest.param({"receiver_wait_percent": ondrix.NO_RECEIVER_WAIT_LIMIT}, id="no-wait-limit"),
    pytest.param({"program_words_percent": 110}, id="words-bound"),
]


@pytest.mark.parametrize("options", OPTIONS)
def test_build_places_the_schedule_of_its_options(card_phase, options):
    phase = card(card_phase)
    built = phase.build(schedule=True, **options)
    scheduled = ondrix.schedule(phase, **options)
    assert built.event_cycles == scheduled.event_cycles
    assert built.strategy == scheduled.strategy
    assert built.receiver_wait_percent == options.get("receiver_wait_percent", 100)
    assert built.program_words_percent == options.get("program_words_percent",
                                                      ondrix.NO_PROGRAM_WORDS_BOUND)
    assert built.lower_bound.cycles == scheduled.lower_bound.cycles
    programs = scheduled.phase.programs
    assert {tile: words.tolist() for tile, words in built.programs.items()} == programs
    for placed, pieces in zip(built.placements, scheduled.pieces):
        assert [s.offset for s in placed.sends] == [p.offset for p in pieces]
        assert [s.receivers for s in placed.sends] == [p.receivers for p in pieces]
        if options.get("split_multicasts") is False:
            assert len(pieces) == 1
    assert built.simulate().delivered


def test_options_equal_to_the_defaults_build_as_the_tool(card_phase, tool, tmp_path):
    """The defaults spelt out give the tool's scheduled build; threads change nothing."""
    phase = card(card_phase)
    default = phase.build(schedule=True)
    spelt = phase.build(schedule=True, effort=3, threads=4, split_multicasts=True)
    alone = phase.build(schedule=True, effort=3, threads=1, split_multicasts=True)
    for other in (spelt, alone):
        assert other.programs.keys() == default.programs.keys()
        assert all((other.programs[t] == default.programs[t]).all() for t in default.programs)
        assert other.timeline_svg() == default.timeline_svg()


def test_a_program_words_bound_holds_against_file_order(card_phase):
    """Under program_words_percent the scheduled programs hold at most that share of file
    order's words, in total and on the busiest tile, and the phase is never longer."""
    phase = card(card_phase)
    listed = phase.build()
    unbounded = phase.build(schedule=True)
    bounded = phase.build(schedule=True, program_words_percent=105)
    assert phase.build(schedule=True, program_words_percent=ondrix.NO_PROGRAM_WORDS_BOUND) \
        .timeline_svg() == unbounded.timeline_svg()

    def words(built):
        sizes = [len(program) for program in built.programs.values()]
        return sum(sizes), max(sizes)

    total, busiest = words(bounded)
    listed_total, listed_busiest = words(listed)
    assert total <= listed_total * 105 // 100
    assert busiest <= listed_busiest * 105 // 100
    assert unbounded.event_cycles <= bounded.event_cycles <= listed.event_cycles
    assert bounded.simulate().delivered


def programs_of(built):
    return {tile: words.tobytes() for tile, words in built.programs.items()}


def test_two_threads_build_two_phases_at_once(card_phase):
    phases = [card(card_phase), ondrix.Phase.from_file(str(EXAMPLES[-1]))]
    expected = [programs_of(p.build(schedule=True)) for p in phases]
    results: list = [None, None]
    errors: list = []

    def build(index: int) -> None:
        try:
            for _ in range(3):
                results[index] = programs_of(phases[index].build(schedule=True))
                assert results[index] == expected[index]
        except BaseException as error:  # reported by the main thread
            errors.append(error)

    threads = [threading.Thread(target=build, args=(i,)) for i in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=300)
    assert not errors
    assert results == expected


def test_build_releases_the_gil(card_phase):
    """While one thread builds, another keeps running Python: had the build held the GIL, the
    counting thread would stand still for the whole build."""
    phase = card(card_phase)
    stamps: list[float] = []
    done = threading.Event()

    def count() -> None:
        while not done.is_set():
            stamps.append(time.perf_counter())
            time.sleep(0.0005)

    counter = threading.Thread(target=count)
    counter.start()
    time.sleep(0.01)
    try:
        start = time.perf_counter()
        for _ in range(3):
            phase.build(schedule=True, effort=4)
        end = time.perf_counter()
    finally:
        # A failed build must not leave the counting thread holding the interpreter open.
        done.set()
        counter.join()
    during = [s for s in stamps if start <= s <= end]
    longest_gap = max(b - a for a, b in zip([start, *during], [*during, end]))
    # A build held under the GIL would leave a gap as long as the build itself.
    assert longest_gap < (end - start) / 3 / 2


# 342 -> 588/589 as a paired transfer of 87 double words: the paired planner refuses that count,
# so the scheduler carries it as ordinary words; 343 (the sender's partner) shares a receiver.
CARRIED = {"card": "d440", "transfers": [
    {"source": 342, "receivers": [588, 589], "words": 87, "paired": True,
     "send_address": "0x20000", "receive_address": ["0x50000", "0x58000"]},
    {"source": 343, "receivers": [589, 700], "words": 120,
     "send_address": "0x30000", "receive_address": "0x60000"},
]}


@pytest.mark.parametrize("options", [{}, *OPTIONS])
def test_placements_name_the_carriage_of_each_transfer(options):
    phase = ondrix.Phase.from_json(json.dumps(CARRIED))
    built = phase.build(schedule=True, **options)
    assert [placed.carriage for placed in built.placements] == ["ordinary words", "as requested"]
    # Carried as ordinary words: twice the words, to both tiles of the receiving pair.
    assert sum(send.payload_end - send.payload_start
               for send in built.placements[0].sends) >= 2 * 87
    assert built.simulate().delivered
    for example in EXAMPLES:
        plain = ondrix.Phase.from_file(str(example)).build(schedule=True, **options)
        assert {placed.carriage for placed in plain.placements} == {"as requested"}, example.name
