#!/usr/bin/env bash
# Installs what is missing for the tests, builds everything, and runs the
# whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
kernelpack_install_deps build test
cmake --preset default -DBUILD_TESTING=ON -DKERNELPACK_BENCHMARKS=ON
cmake --build --preset default
# The test set includes the baseline-cpu label: the kernel tests once more
# under qemu-user emulating an x86-64 with SSE and SSE2 only.
ctest --preset default -j "$(nproc)"
