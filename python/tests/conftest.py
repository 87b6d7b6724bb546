"""Shared fixtures: the ondrix-phase tool of this build, the example phases and a generated
whole-card phase. ctest sets ONDRIX_PHASE (the tool) and ONDRIX_SOURCE_DIR."""
from __future__ import annotations

import os
import pathlib
import subprocess
import sys
from typing import NamedTuple

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("ONDRIX_SOURCE_DIR",
                                         pathlib.Path(__file__).resolve().parents[2]))
EXAMPLES = sorted((SOURCE_DIR / "examples" / "phases").glob("*.json"))


class Run(NamedTuple):
    status: int
    stdout: str
    stderr: str


@pytest.fixture(scope="session")
def tool():
    """Runs the ondrix-phase tool: tool("build", path, "-o", out) -> Run."""
    executable = os.environ.get("ONDRIX_PHASE")
    if not executable:
        pytest.fail("ONDRIX_PHASE must name the ondrix-phase tool of this build")

    def run(*args: object, cwd: os.PathLike | None = None) -> Run:
        done = subprocess.run([executable, *map(str, args)], capture_output=True, text=True,
                              timeout=300, cwd=cwd)
        return Run(done.returncode, done.stdout, done.stderr)

    return run


@pytest.fixture(scope="session")
def card_phase(tmp_path_factory) -> pathlib.Path:
    """A whole-card phase of random traffic, as examples/phases/random-card.py makes it."""
    path = tmp_path_factory.mktemp("card") / "card.json"
    text = subprocess.run([sys.executable, str(SOURCE_DIR / "examples" / "phases" /
                                               "random-card.py")],
                          capture_output=True, text=True, check=True, timeout=60).stdout
    path.write_text(text)
    return path


def folder_files(folder: pathlib.Path) -> dict[str, bytes]:
    return {path.name: path.read_bytes() for path in sorted(folder.iterdir())}
