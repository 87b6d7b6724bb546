#!/bin/sh
# Installs the clang 19 toolchain with libFuzzer that the fuzz preset builds with, unless
# clang++-19 is already on the PATH. Needs root (or sudo) for apt-get.
set -eu

if command -v clang++-19 >/dev/null 2>&1; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  as_root=""
else
  as_root="sudo"
fi

$as_root apt-get update
$as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y clang-19 libclang-rt-19-dev
