#!/usr/bin/env bash
# Builds the benchmarks, runs every kernel beside its touch bound, its Eigen
# peer and its alternative schedule in interleaved passes, counts
# instructions per call under callgrind, prints the table and updates
# docs/benchmarks.md and docs/benchmarks.png.
#
#   scripts/bench.sh [build folder]      default: build
#   PASSES=9 REPS=3 MIN_TIME=0.02 BENCH_CPU=2
#     passes, repetitions per pass (the fastest counts), seconds per
#     repetition, CPU to pin to
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
kernelpack_install_deps build bench

build=${1:-build}
passes=${PASSES:-9}
reps=${REPS:-3}
min_time=${MIN_TIME:-0.02}
calls=1000
out="$build/bench-report"

if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DKERNELPACK_BENCHMARKS=ON >/dev/null
else
  cmake -S . -B "$build" -G Ninja -DBUILD_TESTING=OFF -DKERNELPACK_BENCHMARKS=ON >/dev/null
fi
cmake --build "$build" --target kernelpack_bench
mkdir -p "$out"

pin=()
if [ -n "${BENCH_CPU:-}" ] && command -v taskset >/dev/null; then pin=(taskset -c "$BENCH_CPU"); fi

echo "running $passes passes..." >&2
"${pin[@]}" "$build/bench/kernelpack_bench" --passes="$passes" --benchmark_repetitions="$reps" \
  --benchmark_min_time="$min_time" --benchmark_display_aggregates_only=true \
  --benchmark_out="$out/run.json" --benchmark_out_format=json >"$out/run.txt"

echo "counting instructions under callgrind..." >&2
valgrind --tool=callgrind --collect-atstart=no \
  --toggle-collect='*_kernel' --toggle-collect='*_touch' \
  --toggle-collect='*_peer' --toggle-collect='*_alt' \
  --callgrind-out-file="$out/callgrind.out" \
  "$build/bench/kernelpack_bench" --count-calls="$calls" 2>"$out/valgrind.log"
# Inclusive counts (with the maths library's share) and each entry's own.
callgrind_annotate --inclusive=yes --threshold=100 "$out/callgrind.out" >"$out/callgrind.txt" 2>/dev/null
callgrind_annotate --threshold=100 "$out/callgrind.out" >"$out/callgrind-self.txt" 2>/dev/null

python3 bench/report.py --json "$out/run.json" --callgrind "$out/callgrind.txt" \
  --callgrind-self "$out/callgrind-self.txt" --calls "$calls" \
  --markdown docs/benchmarks.md --chart-data "$out/ratios.dat"
gnuplot -e "data='$out/ratios.dat'; output='docs/benchmarks.png'" bench/ratios.gp
echo "updated docs/benchmarks.md and docs/benchmarks.png" >&2
