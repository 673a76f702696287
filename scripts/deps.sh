#!/usr/bin/env bash
# Installs, with apt-get, whatever the build and the tests need and this
# machine lacks. Sourced by build.sh and test.sh; needs root when something
# is missing.
set -euo pipefail

KERNELPACK_PACKAGES=(
  g++ cmake ninja-build pkgconf binutils  # compiler, GNU ld, build
  libgtest-dev libgmock-dev libbenchmark-dev  # tests and benchmarks
  libelf-dev libzydis-dev                 # ELF and instruction audits
  libseccomp-dev                          # the sandbox of kernel calls
  libcli11-dev nlohmann-json3-dev         # kpack's command line and JSON
  libeigen3-dev                           # benchmark peers
  qemu-user                               # the SSE2-only CPU run
  valgrind gnuplot-nox                    # instruction counts, charts
  python3-numpy                           # the Python example host
)

kernelpack_install_deps() {
  local missing=()
  for p in "${KERNELPACK_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}
