#!/usr/bin/env bash
# Installs what is missing for the build, builds the pack (kernels, host
# library, kpack, the training example; no tests, no benchmarks), then
# shows it working: every kernel checked by kpack verify (contract checks,
# edge cases, random trials against the reference models, golden vectors),
# and a short training run driven by the kernels.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
kernelpack_install_deps build
cmake --preset default -DBUILD_TESTING=OFF -DKERNELPACK_BENCHMARKS=OFF
cmake --build --preset default
echo
build/tools/kpack/kpack verify
build/tools/kpack/kpack prove
echo
build/examples/train/kernelpack_train --steps 100
