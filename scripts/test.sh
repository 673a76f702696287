#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
kernelpack_install_deps
cmake --preset default
cmake --build --preset default
ctest --preset default -j "$(nproc)"
