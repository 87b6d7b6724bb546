"""The package gives exactly what the ondrix-phase tool gives for the same phase: programs,
phase.json, listings, timelines and simulation verdicts, in file order and scheduled."""
from __future__ import annotations

import json
import pathlib

import numpy
import pytest

import ondrix
from conftest import EXAMPLES, folder_files

PLACEMENTS = [pytest.param(False, id="file-order"), pytest.param(True, id="scheduled")]


def phase_paths(card_phase: pathlib.Path) -> list[pathlib.Path]:
    return [*EXAMPLES, card_phase]


@pytest.fixture(scope="module", params=[*[p.name for p in EXAMPLES], "card.json"])
def phase_path(request, card_phase) -> pathlib.Path:
    return next(p for p in phase_paths(card_phase) if p.name == request.param)


@pytest.mark.parametrize("schedule", PLACEMENTS)
def test_build_writes_what_the_tool_writes(tool, phase_path, schedule, tmp_path):
    flags = ["--schedule"] if schedule else []
    run = tool("build", phase_path, "-o", tmp_path / "tool", *flags)
    assert run.status == 0, run.stderr
    built = ondrix.Phase.from_file(str(phase_path)).build(schedule=schedule)
    built.write(tmp_path / "python")

    expected = folder_files(tmp_path / "tool")
    assert folder_files(tmp_path / "python") == expected
    # The arrays hold the same words as the program files, and only busy tiles have one.
    programs = built.programs
    assert sorted(f"tile-{tile:04d}.bin" for tile in programs) == \
        sorted(name for name in expected if name.endswith(".bin"))
    for tile, words in programs.items():
        assert words.dtype == numpy.uint32
        assert words.astype("<u4").tobytes() == expected[f"tile-{tile:04d}.bin"]
    record = json.loads(expected["phase.json"])
    assert built.event_cycles == record["event_cycles"]
    assert built.lower_bound.cycles == record["lower_bound"]["cycles"]
    assert built.placement == ("scheduled" if schedule else "file order")


@pytest.mark.parametrize("schedule", PLACEMENTS)
def test_listing_timeline_and_verdict_are_the_tools(tool, phase_path, schedule, tmp_path):
    flags = ["--schedule"] if schedule else []
    out = tmp_path / "out"
    assert tool("build", phase_path, "-o", out, *flags).status == 0
    built = ondrix.Phase.from_file(str(phase_path)).build(schedule=schedule)

    # Every busy tile of the small examples; on the whole card the first, the longest and a few.
    tiles = sorted(built.programs)
    if len(tiles) > 16:
        tiles = sorted({tiles[0], tiles[-1], built.longest_tile, *tiles[::300]})
    for tile in tiles:
        run = tool("list", out, "--tile", tile)
        assert run.status == 0, run.stderr
        prefix = f"{out / f'tile-{tile:04d}.bin'}: "
        assert run.stdout.startswith(prefix)
        assert built.listing(tile) == run.stdout[len(prefix):]

    for lanes in ["all", "busiest:3"]:
        svg = tmp_path / f"{lanes.replace(':', '-')}.svg"
        run = tool("timeline", phase_path, "-o", svg, "--tiles", lanes, *flags)
        assert run.status == 0, run.stderr
        assert built.timeline_svg(lanes) == svg.read_text()
        assert built.timeline_summary(lanes) + f"wrote {svg}\n" == run.stdout
    assert built._repr_svg_() == built.timeline_svg("all")

    run = tool("simulate", out)
    verdict = built.simulate()
    assert (run.status, run.stdout) == (0, verdict.text)
    assert verdict.delivered and verdict.faults == [] and verdict.mismatches == 0
    assert len(verdict.transfers) == len(built.placements)
    assert all(t.words_delivered == t.words_checked > 0 for t in verdict.transfers)


def test_timeline_lanes_as_a_sequence_of_tiles():
    built = ondrix.Phase.from_file(str(EXAMPLES[0])).build()
    tiles = sorted(built.programs)[:3]
    assert built.timeline_svg(tiles) == built.timeline_svg(",".join(map(str, tiles)))
    assert built.timeline_svg(tiles) != built.timeline_svg("all")
