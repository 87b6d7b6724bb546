"""pip installs the source tree into a fresh virtual environment that sees the system's
packages, offline and without build isolation, and the package imports and builds a phase
there. ctest passes ONDRIX_CMAKE_BUILD_DIR, so that setuptools drives CMake on this build's
tree (an up-to-date module builds in a moment) instead of compiling the library again."""
from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import venv

SOURCE_DIR = pathlib.Path(os.environ.get("ONDRIX_SOURCE_DIR",
                                         pathlib.Path(__file__).resolve().parents[3]))


def test_pip_install_into_a_virtual_environment(tmp_path):
    venv.create(tmp_path / "env", system_site_packages=True, with_pip=True)
    python = str(tmp_path / "env" / "bin" / "python")
    environment = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    environment["PIP_NO_INDEX"] = "1"
    environment["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    # The compiler and CMake run without the sanitizer runtimes a sanitizer build preloads;
    # only the interpreter that imports the module needs them.
    building = {k: v for k, v in environment.items() if k != "LD_PRELOAD"}
    install = subprocess.run(
        [python, "-m", "pip", "install", "--no-build-isolation", str(SOURCE_DIR)],
        capture_output=True, text=True, env=building, timeout=900, cwd=tmp_path)
    assert install.returncode == 0, install.stdout + install.stderr
    assert "Successfully installed ondrix" in install.stdout

    check = f"""
import pathlib, ondrix
location = pathlib.Path(ondrix.__file__).parent
assert location.is_relative_to({str(tmp_path / "env")!r}), location
assert (location / "py.typed").exists() and (location / "_ondrix.pyi").exists()
built = ondrix.Phase.from_file({str(SOURCE_DIR / "examples" / "phases" / "halo.json")!r}).build()
print(built.event_cycles, built.simulate().delivered)
"""
    run = subprocess.run([python, "-c", check], capture_output=True, text=True,
                         env=environment, timeout=120, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    # The same phase built by this build tree's module, in this process.
    sys.path.insert(0, os.environ["PYTHONPATH"])
    import ondrix
    expected = ondrix.Phase.from_file(str(SOURCE_DIR / "examples" / "phases" / "halo.json"))
    assert run.stdout.split() == [str(expected.build().event_cycles), "True"]


def test_cmake_install_puts_the_package_into_site_packages(tmp_path):
    prefix = tmp_path / "prefix"
    install = subprocess.run(
        [os.environ["ONDRIX_CMAKE"], "--install", os.environ["ONDRIX_CMAKE_BUILD_DIR"],
         "--component", "python", "--prefix", str(prefix)],
        capture_output=True, text=True, timeout=300)
    assert install.returncode == 0, install.stderr
    site = prefix / os.environ["ONDRIX_PYTHON_INSTALL_DIR"]
    assert site.name == "site-packages"
    environment = {**os.environ, "PYTHONPATH": str(site)}
    halo = SOURCE_DIR / "examples" / "phases" / "halo.json"
    check = f"import ondrix; print(ondrix.__file__); " \
            f"print(len(ondrix.Phase.from_file({str(halo)!r}).build().programs))"
    run = subprocess.run([sys.executable, "-c", check], capture_output=True, text=True,
                         env=environment, timeout=120, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == [str(site / "ondrix" / "__init__.py"), "6"]
