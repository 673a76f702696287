#!/usr/bin/env bash
# Installs, with apt-get, what this machine lacks of one or more groups:
#
#   build   the compiler, CMake and what the host library, kpack and the
#           training example need (scripts/build.sh)
#   test    what the test suite adds: GoogleTest, Google Benchmark and Eigen
#           (the benchmark's smoke test), qemu-user (the baseline-CPU run),
#           clang (the second compiler) (scripts/test.sh)
#   bench   what the benchmark report adds (scripts/bench.sh)
#   package what building and checking the Debian packages adds
#           (scripts/package.sh)
#   fresh   what making a fresh Debian to try the scripts in needs
#           (scripts/fresh.sh)
#
# The kernels and the contract header alone need only g++ (or clang),
# cmake and a build program. Sourced by the scripts; needs root (or sudo)
# when something is missing.
set -euo pipefail

KERNELPACK_BUILD_PACKAGES=(
  g++ binutils cmake ninja-build make     # compiler, GNU ld, build programs
  pkgconf                                 # finding libelf
  libelf-dev libzydis-dev                 # kpack: ELF and instruction audits
  libseccomp-dev                          # kpack: the sandbox of kernel calls
  libcli11-dev nlohmann-json3-dev         # kpack, the example: command line, JSON
  libz3-dev z3 libcvc5-dev cvc5           # kpack prove: the two SMT solvers (and their command lines)
)
KERNELPACK_TEST_PACKAGES=(
  libgtest-dev libgmock-dev               # the tests
  libbenchmark-dev libeigen3-dev          # the benchmark's smoke test and peers
  qemu-user                               # the SSE2-only CPU run
  clang                                   # the second compiler (CI)
  clang-format                            # the source format (scripts/format.sh)
  python3-numpy python3-pytest            # the Python package and its tests; python3 runs the README steps test
)
KERNELPACK_BENCH_PACKAGES=(
  libbenchmark-dev libeigen3-dev          # the benchmark and its peers
  valgrind python3 gnuplot-nox            # instruction counts, the report, the chart
)
KERNELPACK_PACKAGE_PACKAGES=(
  git                                     # the tracked files, copied to build from
  build-essential dpkg-dev debhelper fakeroot  # dpkg-buildpackage, dh (build-essential: a build dependency by rule)
  dh-python python3-numpy                 # the Python package (dh_python3; its build looks for numpy)
  lintian                                 # the packages' check
)

KERNELPACK_FRESH_PACKAGES=(
  debootstrap git                         # a fresh Debian in a chroot, the tree cloned into it
)

# kernelpack_install_deps GROUP...
kernelpack_install_deps() {
  local wanted=() missing=() group p
  for group in "$@"; do
    case "$group" in
      build) wanted+=("${KERNELPACK_BUILD_PACKAGES[@]}") ;;
      test) wanted+=("${KERNELPACK_TEST_PACKAGES[@]}") ;;
      bench) wanted+=("${KERNELPACK_BENCH_PACKAGES[@]}") ;;
      package) wanted+=("${KERNELPACK_PACKAGE_PACKAGES[@]}") ;;
      fresh) wanted+=("${KERNELPACK_FRESH_PACKAGES[@]}") ;;
      *) echo "deps.sh: no package group '$group'" >&2; return 2 ;;
    esac
  done
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    # apt-get's and dpkg's own output goes to a log, shown only on failure.
    local log=${KERNELPACK_APT_LOG:-${TMPDIR:-/tmp}/kernelpack-apt.log}
    echo "installing: ${missing[*]} (apt-get's output: $log)"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    if ! { $sudo apt-get update -q &&
           DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends \
             "${missing[@]}"; } >"$log" 2>&1; then
      tail -n 20 "$log" >&2
      echo "deps.sh: apt-get failed; the whole output is in $log" >&2
      return 1
    fi
  fi
}
