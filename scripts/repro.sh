#!/usr/bin/env bash
# Builds the pack twice from copies of the tree in two different folders
# (different depths, one build folder inside its source, one outside) with
# SOURCE_DATE_EPOCH set, installs both, and checks that every installed
# file is the same bytes in both (the kernels, the host library, kpack,
# the CMake package, the .pc files, the documentation) and that no
# installed file names either source or build folder.
#
#   scripts/repro.sh          JOBS: the build's parallelism (default nproc)
#
# Bounded: each build is stopped after LIMIT seconds (default 1800).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
kernelpack_install_deps build

jobs=${JOBS:-$(nproc)}
limit=${LIMIT:-1800}
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
work=$(mktemp -d)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT

# Side A: source $work/a/src, build inside it. Side B: source deeper,
# build beside it.
src_a="$work/a/src"
build_a="$src_a/build"
src_b="$work/bb/tree/kernelpack"
build_b="$work/bb/obj"
for side in a b; do
  if [ $side = a ]; then src=$src_a build=$build_a; else src=$src_b build=$build_b; fi
  mkdir -p "$src"
  git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$src"
  echo "building $side in $build (log: $work/$side.log)"
  if ! { timeout "$limit" cmake -S "$src" -B "$build" -G Ninja -DBUILD_TESTING=OFF \
           -DKERNELPACK_BENCHMARKS=OFF -DKERNELPACK_EXAMPLES=OFF -DCMAKE_INSTALL_PREFIX=/usr \
         && timeout "$limit" cmake --build "$build" -j "$jobs" \
         && DESTDIR="$work/$side-root" cmake --install "$build"; } >"$work/$side.log" 2>&1; then
    tail -n 30 "$work/$side.log" >&2
    echo "repro.sh: build $side failed" >&2
    exit 1
  fi
done

status=0
# The build trees themselves: the kernels and kpack as built.
for file in kernels/*.so tools/kpack/kpack install-host/libkernelpack_host.so.*.*; do
  for a in "$build_a"/$file; do
    b="$build_b/${a#"$build_a"/}"
    cmp -s "$a" "$b" || { echo "differs between the builds: $file ($a)"; status=1; }
  done
done
# Every installed file.
if ! diff -r "$work/a-root" "$work/b-root" >"$work/diff.txt"; then
  cat "$work/diff.txt"
  status=1
fi
count=$(find "$work/a-root" -type f | wc -l)
for path in "$src_a" "$build_a" "$src_b" "$build_b" "$work"; do
  if grep -rlF "$path" "$work/a-root" "$work/b-root"; then
    echo "installed files above name $path"
    status=1
  fi
done
if [ $status = 0 ]; then
  echo "reproducible: the two builds install the same $count files, byte for byte, naming neither folder"
fi
exit $status
