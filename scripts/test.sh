#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
kernelpack_install_deps
cmake --preset default
cmake --build --preset default
# The test set includes the baseline-cpu label: the kernel tests once more
# under qemu-user emulating an x86-64 with SSE and SSE2 only.
ctest --preset default -j "$(nproc)"
