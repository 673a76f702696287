#!/usr/bin/env bash
# Installs what is missing, builds the pack and shows it working.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
kernelpack_install_deps
cmake --preset default
cmake --build --preset default
ls -1 build/kernels/
