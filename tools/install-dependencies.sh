#!/bin/sh
# Installs what the ondrix-phase tool and its tests need beyond the compiler, CMake, Ninja and
# GoogleTest, each only when it is missing: the JSON and command-line libraries the tool is built
# with (Debian's nlohmann-json3-dev and libcli11-dev), and the SVG checker and renderer its tests
# run (libxml2-utils for xmllint, librsvg2-bin for rsvg-convert); and what the Python package is
# built and tested with, all for Debian's /usr/bin/python3 (pybind11-dev, python3-dev,
# python3-numpy, python3-pytest, and python3-venv, python3-pip, python3-setuptools and
# python3-wheel for its pip install test); and clang-format, which the format check runs. Needs
# root (or sudo) for apt-get when something is missing.
set -eu

missing=""

# present PACKAGE FILE-OR-COMMAND: the package counts as installed when dpkg has it installed
# (not merely known, as a removed package whose configuration stays is) or, on a machine without
# dpkg records for it, when the header or command it provides is there.
present() {
  if dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; then
    return 0
  fi
  case "$2" in
    /*) [ -e "$2" ] ;;
    *) command -v "$2" >/dev/null 2>&1 ;;
  esac
}

present nlohmann-json3-dev /usr/include/nlohmann/json.hpp || missing="$missing nlohmann-json3-dev"
present libcli11-dev /usr/include/CLI/CLI.hpp || missing="$missing libcli11-dev"
present libxml2-utils xmllint || missing="$missing libxml2-utils"
present librsvg2-bin rsvg-convert || missing="$missing librsvg2-bin"
present pybind11-dev /usr/include/pybind11/pybind11.h || missing="$missing pybind11-dev"
present python3-dev /usr/bin/python3-config || missing="$missing python3-dev"
present python3-numpy /usr/lib/python3/dist-packages/numpy || missing="$missing python3-numpy"
present python3-pytest /usr/lib/python3/dist-packages/pytest || missing="$missing python3-pytest"
present python3-venv /usr/share/doc/python3-venv || missing="$missing python3-venv"
present python3-pip /usr/lib/python3/dist-packages/pip || missing="$missing python3-pip"
present python3-setuptools /usr/lib/python3/dist-packages/setuptools ||
  missing="$missing python3-setuptools"
present python3-wheel /usr/lib/python3/dist-packages/wheel || missing="$missing python3-wheel"
present clang-format clang-format || missing="$missing clang-format"

if [ -z "$missing" ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  as_root=""
else
  as_root="sudo"
fi

echo "installing:$missing" >&2
$as_root apt-get update
# $missing is a list of the fixed package names above, split on purpose.
# shellcheck disable=SC2086
$as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y $missing
