"""setuptools commands that build the extension module with CMake (see pyproject.toml).

build_py copies the package's Python files as usual, then configures and builds the CMake
target ondrix_python and copies the module beside them. The wheel is platform-specific, and
setuptools' own records go under build/ rather than beside the sources.
"""
from __future__ import annotations

import importlib.machinery
import os
import pathlib
import shutil
import subprocess
import sys

from setuptools.command.build_py import build_py
from setuptools.command.egg_info import egg_info
from wheel.bdist_wheel import bdist_wheel

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[1]
FRESH_BUILD_DIR = SOURCE_DIR / "build" / "python-wheel"


def run(command: list[str]) -> None:
    print("+", " ".join(command), flush=True)
    subprocess.run(command, check=True)


def build_module() -> pathlib.Path:
    """Builds the module and returns its path: in ONDRIX_CMAKE_BUILD_DIR when set (a tree
    configured for this interpreter), else in a tree of its own under build/."""
    reused = os.environ.get("ONDRIX_CMAKE_BUILD_DIR")
    build_dir = pathlib.Path(reused).resolve() if reused else FRESH_BUILD_DIR
    if not reused:
        run(["cmake", "-S", str(SOURCE_DIR), "-B", str(build_dir), "-G", "Ninja",
             "-DCMAKE_BUILD_TYPE=Release", f"-DPython3_EXECUTABLE={sys.executable}",
             "-DONDRIX_BUILD_TESTS=OFF", "-DONDRIX_BUILD_BENCHMARKS=OFF"])
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    run(["cmake", "--build", str(build_dir), "--target", "ondrix_python", "-j", jobs])
    suffixes = importlib.machinery.EXTENSION_SUFFIXES
    modules = [path for path in (build_dir / "python" / "ondrix").glob("_ondrix*")
               if any(path.name == "_ondrix" + suffix for suffix in suffixes)]
    if len(modules) != 1:
        raise RuntimeError(f"{build_dir}: no extension module _ondrix for this interpreter "
                           f"({sys.executable}, suffixes {suffixes})")
    return modules[0]


class BuildWithCMake(build_py):
    """build_py, then the extension module built by CMake beside the Python files."""

    def run(self) -> None:
        super().run()
        target = pathlib.Path(self.build_lib) / "ondrix"
        target.mkdir(parents=True, exist_ok=True)
        shutil.copy2(build_module(), target)


class PlatformWheel(bdist_wheel):
    """A wheel for this platform and interpreter: it holds a compiled module."""

    def finalize_options(self) -> None:
        super().finalize_options()
        self.root_is_pure = False


class EggInfoInBuild(egg_info):
    """setuptools' metadata folder under build/, not in the source tree."""

    def initialize_options(self) -> None:
        super().initialize_options()
        base = SOURCE_DIR / "build" / "python-egg-info"
        base.mkdir(parents=True, exist_ok=True)
        self.egg_base = os.path.relpath(base, pathlib.Path.cwd())
