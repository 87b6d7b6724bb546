"""Refusals: the exception class, its attributes and a message equal to what the tool prints on
standard error for the same input. The messages are read from the tool at test time."""
from __future__ import annotations

import json
import math
import pathlib

import pytest

import ondrix
from conftest import EXAMPLES


def transfer(**fields):
    value = {"source": 1, "receivers": [2, 3], "words": 16, "send_address": "0x20000",
             "receive_address": "0x50000"}
    value.update(fields)
    return value


def phase_text(*transfers, **top):
    return json.dumps({"card": "d440", "transfers": list(transfers), **top})


# (id, phase text, exception class, attributes the exception must have)
REFUSALS = [
    ("unknown-key", phase_text({**transfer(), "sorce": 1}),
     ondrix.PhaseFileError, {"path": "transfers[0]"}),
    ("tile-off-card", phase_text(transfer(receivers=[2, 1472])),
     ondrix.PhaseFileError, {"path": "transfers[0].receivers[1]"}),
    ("words-not-a-number", phase_text(transfer(words="16")),
     ondrix.PhaseFileError, {"path": "transfers[0].words"}),
    ("bad-address", phase_text(transfer(send_address="0x2000g")),
     ondrix.PhaseFileError, {"path": "transfers[0].send_address"}),
    ("missing-card", json.dumps({"transfers": [transfer()]}),
     ondrix.PhaseFileError, {"path": "top level"}),
    ("unknown-card", phase_text(transfer(), card="d441"), ondrix.PhaseFileError, {}),
    ("syntax", '{"card": "d440", "transfers": [}', ondrix.PhaseFileError,
     {"path": None, "line": 1, "column": 32}),
    ("too-many-words", phase_text(transfer(words=5000)),
     ondrix.PhaseFileError, {"path": "transfers[0].words"}),
    ("duplicate-receivers", phase_text(transfer(receivers=[2, 2])),
     ondrix.BuildError, {"kind": "ReceiverSet", "transfer": 0, "path": "transfers[0]"}),
    ("misaligned-send", phase_text(transfer(), transfer(source=4, send_address="0x20002")),
     ondrix.BuildError, {"kind": "Address", "payload": {"byte_address": 0x20002},
                         "transfer": 1, "path": "transfers[1]"}),
    ("source-receives", phase_text(transfer(receivers=[1, 2])),
     ondrix.PhaseFileError, {"path": "transfers[0].receivers[0]"}),
    ("paired-half-pair", phase_text(transfer(paired=True, words=64, receivers=[2])),
     ondrix.BuildError, {"kind": "ReceiverSet", "transfer": 0}),
]


def write(tmp_path: pathlib.Path, text: str) -> pathlib.Path:
    path = tmp_path / "phase.json"
    path.write_text(text)
    return path


@pytest.mark.parametrize("text, error_class, attributes",
                         [pytest.param(*case[1:], id=case[0]) for case in REFUSALS])
@pytest.mark.parametrize("schedule", [False, True], ids=["file-order", "scheduled"])
def test_refusal_matches_the_tool(tool, tmp_path, text, error_class, attributes, schedule):
    path = write(tmp_path, text)
    run = tool("build", path, "-o", tmp_path / "out", *(["--schedule"] if schedule else []))
    assert run.status == (1 if error_class is ondrix.BuildError else 2)

    with pytest.raises(error_class) as raised:
        ondrix.Phase.from_file(str(path)).build(schedule=schedule)
    error = raised.value
    assert isinstance(error, ondrix.Error) and isinstance(error, ValueError)
    assert str(error) == run.stderr.rstrip("\n")
    for name, value in attributes.items():
        assert getattr(error, name) == value, name
    if error_class is ondrix.BuildError and error.kind == "Address":
        # A refused address shows in hexadecimal, as the address rules are written.
        assert f"Address({error.payload['byte_address']:#x})" in str(error)
    if error_class is ondrix.BuildError:
        assert error.step and error.kind in {"Tile", "DuplicateTile", "Count", "ReceiverSet",
                                             "Schedule", "PlanOffsetRange", "Address"}
    if schedule and error_class is ondrix.BuildError:
        # The scheduler alone refuses with the same message.
        with pytest.raises(ondrix.BuildError) as alone:
            ondrix.schedule(ondrix.Phase.from_file(str(path)))
        assert str(alone.value) == str(error)
    # The same text through from_json, named as the file: the same message.
    with pytest.raises(error_class) as again:
        ondrix.Phase.from_json(text, name=str(path)).build(schedule=schedule)
    assert str(again.value) == str(error)


def test_values_are_judged_as_the_file_would_be(tool, tmp_path):
    """Phase(card=..., transfers=...) reads the values as a file named "<phase>" holding them."""
    transfers = [transfer(), transfer(source=7, receivers=[8, 1500])]
    (tmp_path / "<phase>").write_text(phase_text(*transfers))
    run = tool("build", "<phase>", "-o", "out", cwd=tmp_path)
    with pytest.raises(ondrix.PhaseFileError) as raised:
        ondrix.Phase(card="d440", transfers=transfers)
    assert str(raised.value) == run.stderr.rstrip("\n")
    assert raised.value.path == "transfers[1].receivers[1]"


# Python values no phase file can hold, and calls with wrong arguments: each raises
# ondrix.Error, never crashes, hangs or passes.
BAD_CALLS = {
    "transfers-not-a-list": lambda: ondrix.Phase(transfers=5),
    "transfer-an-object": lambda: ondrix.Phase(transfers=[object()]),
    "receivers-an-int": lambda: ondrix.Phase(
        transfers=[ondrix.Transfer(1, 2, 16, 0x20000, 0x50000)]),
    "address-a-float": lambda: ondrix.Phase(
        transfers=[ondrix.Transfer(1, [2], 16, 0x20000, 327680.0)]),
    "nan-words": lambda: ondrix.Phase(transfers=[transfer(words=math.nan)]),
    "negative-words": lambda: ondrix.Phase(transfers=[transfer(words=-1)]),
    "huge-words": lambda: ondrix.Phase(transfers=[transfer(words=2**70)]),
    "negative-tile": lambda: ondrix.Phase(transfers=[transfer(source=-1)]),
    "huge-receiver-list": lambda: ondrix.Phase(
        transfers=[transfer(receivers=list(range(2, 1472)) * 40)]).build(),
    "card-not-a-string": lambda: ondrix.Phase(card=440, transfers=[transfer()]),
    "circular": lambda: ondrix.Phase(transfers=(lambda t: (t.append(t), t)[1])([])),
    "missing-file": lambda: ondrix.Phase.from_file("/nonexistent/phase.json"),
    "deeply-nested-json": lambda: ondrix.Phase.from_json("[" * 1_000_000),
    "deeply-nested-transfers": lambda: ondrix.Phase.from_json(
        '{"card": "d440", "transfers": ' + "[" * 100_000 + "]" * 100_000 + "}"),
    "empty-json": lambda: ondrix.Phase.from_json(""),
    "effort-negative": lambda: small_phase().build(schedule=True, effort=-1),
    "effort-too-large": lambda: small_phase().build(schedule=True, effort=99),
    "effort-a-string": lambda: small_phase().build(schedule=True, effort="3"),
    "threads-a-float": lambda: small_phase().build(schedule=True, threads=2.0),
    "split-not-a-bool": lambda: small_phase().build(schedule=True, split_multicasts=1),
    "options-without-schedule": lambda: small_phase().build(effort=2),
    "wait-without-schedule": lambda: small_phase().build(receiver_wait_percent=50),
    "wait-negative": lambda: small_phase().build(schedule=True, receiver_wait_percent=-1),
    "wait-past-no-limit": lambda: small_phase().build(
        schedule=True, receiver_wait_percent=ondrix.NO_RECEIVER_WAIT_LIMIT + 1),
    "words-a-float": lambda: ondrix.schedule(small_phase(), program_words_percent=125.0),
    "listing-tile-off-card": lambda: small_phase().build().listing(1472),
    "listing-negative-tile": lambda: small_phase().build().listing(-1),
    "listing-idle-tile": lambda: small_phase().build().listing(1000),
    "listing-not-a-tile": lambda: small_phase().build().listing("12"),
    "timeline-bad-choice": lambda: small_phase().build().timeline_svg("busiest:x"),
    "timeline-tile-off-card": lambda: small_phase().build().timeline_svg([1, 5000]),
    "decode-word-too-large": lambda: ondrix.decode([2**32]),
    "decode-negative-word": lambda: ondrix.decode([-1]),
    "multicast-tile-off-card": lambda: ondrix.Topology.d440().multicast(0, [1472], 8),
    "multicast-zero-words": lambda: ondrix.Topology.d440().multicast(0, [1], 0),
}


def small_phase() -> ondrix.Phase:
    return ondrix.Phase.from_file(str(EXAMPLES[0]))


@pytest.mark.parametrize("call", BAD_CALLS.values(), ids=BAD_CALLS.keys())
def test_bad_python_input_raises(call):
    with pytest.raises(ondrix.Error) as raised:
        call()
    assert str(raised.value)


def test_listing_refusals_are_the_tools(tool, tmp_path):
    out = tmp_path / "out"
    assert tool("build", EXAMPLES[0], "-o", out).status == 0
    built = small_phase().build()
    for tile in [1000, 1472]:
        run = tool("list", out, "--tile", tile)
        with pytest.raises(ondrix.Error) as raised:
            built.listing(tile)
        # The tool names the folder or the option first; the reason is the same.
        assert run.stderr.rstrip("\n").endswith(": " + str(raised.value).split(": ", 1)[-1])


def test_write_refuses_an_existing_folder_unless_forced(tool, tmp_path):
    out = tmp_path / "out"
    assert tool("build", EXAMPLES[0], "-o", out).status == 0
    run = tool("build", EXAMPLES[0], "-o", out)
    built = small_phase().build()
    with pytest.raises(ondrix.OutputError) as raised:
        built.write(out)
    assert str(raised.value) == run.stderr.rstrip("\n")
    built.write(out, force=True)
    (tmp_path / "other").mkdir()
    (tmp_path / "other" / "notes.txt").write_text("keep")
    with pytest.raises(ondrix.OutputError):
        built.write(tmp_path / "other", force=True)
    assert (tmp_path / "other" / "notes.txt").read_text() == "keep"
