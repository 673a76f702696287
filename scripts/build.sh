#!/usr/bin/env bash
# Installs what is missing for the build, builds the pack (kernels, host
# library, kpack, the training example; no tests, no benchmarks), then
# shows it working: every kernel checked by kpack verify (contract checks,
# edge cases, random trials against the reference models, golden vectors)
# and by kpack prove (its machine code, for all inputs), and a short
# training run driven by the kernels. Ends with what was built and where.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
kernelpack_install_deps build
mkdir -p build
cmake --preset default -DBUILD_TESTING=OFF -DKERNELPACK_BENCHMARKS=OFF >build/configure.log 2>&1 \
  || { cat build/configure.log >&2; echo "build.sh: configure failed (build/configure.log)" >&2; exit 1; }
echo "configured (build/configure.log); building"
cmake --build --preset default
echo
build/tools/kpack/kpack verify
echo
build/tools/kpack/kpack prove
echo
build/examples/train/kernelpack_train --steps 100

kernels=$(ls build/kernels/*.so | wc -l)
cat <<SUMMARY

Built and checked: $kernels kernel libraries (verified and proven), the host
library, kpack and the training example.
  kpack:    build/tools/kpack/kpack      (kpack --help; docs/kpack.md)
  kernels:  build/kernels/<name>.so
Next: ./scripts/test.sh runs the whole test suite; ./scripts/package.sh
builds the Debian packages.
SUMMARY
