// The prover's speed: the whole pack, and each kernel on its own, proven
// from the built libraries.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "catalog/catalog.h"
#include "prover/prove.h"

namespace {

const std::filesystem::path kDir = PROVER_PACK_DIR;

void whole_pack(benchmark::State& state) {
  std::size_t instructions = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counter reports one pass; kIsIterationInvariantRate multiplies
    // that by the iterations for the rate.
    instructions = 0;
    for (const kp::catalog::Kernel& k : kp::catalog::kernels()) {
      const kp::prover::Proof p = kp::prover::prove(k, kDir / k.library());
      // A kernel that is not proven marks the benchmark as failed, but the rest of this pass still
      // runs.
      if (p.verdict != kp::prover::Verdict::proven) state.SkipWithError(std::string(k.name).c_str());
      instructions += p.instructions;
    }
  }
  state.counters["instructions"] = static_cast<double>(instructions);
  state.counters["instructions/s"] =
      benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(whole_pack)->Unit(benchmark::kMillisecond);

void one_kernel(benchmark::State& state) {
  const kp::catalog::Kernel& k = kp::catalog::kernels()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(std::string(k.name));
  for (auto _ : state) benchmark::DoNotOptimize(kp::prover::prove(k, kDir / k.library()));
}
// Both ends are included, so this registers 33 runs, 0 to 32; each argument indexes kernels()
// directly and must stay below its size.
BENCHMARK(one_kernel)->DenseRange(0, 32)->Unit(benchmark::kMicrosecond);

// The bounds at work (bench/libraries): a wrong rowshift_32x40 whose 1 280
// outputs each hold one sum of 400 000 terms, and a correct one that runs
// close to the instruction bound building terms it drops. The counters say
// how far each went: instructions, terms, steps of the work budget.
void at_the_bounds(benchmark::State& state, const char* which) {
  const kp::catalog::Kernel& k = *kp::catalog::find("rowshift_32x40");
  const std::filesystem::path file = std::filesystem::path(PROVER_BENCH_DIR) / which / k.library();
  kp::prover::Proof p;
  for (auto _ : state) p = kp::prover::prove(k, file);
  state.SetLabel(std::string(kp::prover::to_string(p.verdict)) + (p.why.empty() ? "" : ": " + p.why));
  state.counters["instructions"] = static_cast<double>(p.instructions);
  state.counters["terms"] = static_cast<double>(p.terms);
  state.counters["work"] = static_cast<double>(p.work);
}
BENCHMARK_CAPTURE(at_the_bounds, fan_out, "fan_out")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(at_the_bounds, long_run, "long_run")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(at_the_bounds, term_bound, "term_bound")->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
