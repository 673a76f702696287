#!/usr/bin/env bash
# Builds the benchmarks, runs every kernel beside its touch bound, its Eigen
# peer and its alternative schedule in interleaved passes, each pass with
# the machine probes that price the kernels' defined orders here (bench/
# machine.h), counts instructions, loads and stores per call under
# callgrind, prints the table and updates docs/benchmarks.md and
# docs/benchmarks.png with the figures of this machine.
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

# What the table says about where it was made.
command="PASSES=$passes REPS=$reps MIN_TIME=$min_time${BENCH_CPU:+ BENCH_CPU=$BENCH_CPU} scripts/bench.sh"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

echo "running $passes passes..." >&2
"${pin[@]}" "$build/bench/kernelpack_bench" --passes="$passes" --benchmark_repetitions="$reps" \
  --benchmark_min_time="$min_time" --benchmark_display_aggregates_only=true \
  --benchmark_out="$out/run.json" --benchmark_out_format=json >"$out/run.txt"

load_after=$(cut -d' ' -f1-3 /proc/loadavg)
python3 - "$out/machine.json" "$command" "$load_before" "$load_after" "${pin:+${BENCH_CPU:-}}" <<'PY'
import json, os, sys, time
path, command, before, after, pinned = sys.argv[1:6]
cpu, virtual = "?", False
with open("/proc/cpuinfo") as f:
    for line in f:
        if line.startswith("model name") and cpu == "?":
            cpu = line.split(":", 1)[1].strip()
        if line.startswith("flags") and " hypervisor" in line:
            virtual = True
if virtual:
    cpu += " (virtual machine)"
with open(path, "w") as f:
    json.dump({"cpu": cpu, "cpus": os.cpu_count(), "pinned": pinned,
               "load_before": ", ".join(before.split()), "load_after": ", ".join(after.split()),
               "command": command, "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())}, f)
PY

echo "counting instructions, loads and stores under callgrind..." >&2
valgrind --tool=callgrind --cache-sim=yes --collect-atstart=no \
  --toggle-collect='*_kernel' --toggle-collect='*_touch' \
  --toggle-collect='*_peer' --toggle-collect='*_alt' \
  --callgrind-out-file="$out/callgrind.out" \
  "$build/bench/kernelpack_bench" --count-calls="$calls" 2>"$out/valgrind.log"
# Inclusive counts (with the maths library's share) and each entry's own.
callgrind_annotate --inclusive=yes --threshold=100 --show=Ir,Dr,Dw "$out/callgrind.out" \
  >"$out/callgrind.txt" 2>/dev/null
callgrind_annotate --threshold=100 --show=Ir,Dr,Dw "$out/callgrind.out" >"$out/callgrind-self.txt" 2>/dev/null

python3 bench/report.py --json "$out/run.json" --callgrind "$out/callgrind.txt" \
  --callgrind-self "$out/callgrind-self.txt" --calls "$calls" --machine "$out/machine.json" \
  --markdown docs/benchmarks.md --chart-data "$out/ratios.dat"
gnuplot -e "data='$out/ratios.dat'; output='docs/benchmarks.png'" bench/ratios.gp
echo "updated docs/benchmarks.md and docs/benchmarks.png" >&2
