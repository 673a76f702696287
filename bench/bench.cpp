// kernelpack_bench: every kernel of the catalog whose library is present,
// called through the host's loader as a runtime calls it, beside its touch
// bound (an entry that only moves the kernel's bytes), its peer (the same
// operation written with Eigen) and, for kernels with a fixed work order,
// the fastest schedule found with the same bits.
//
// Passes: every benchmark is registered once per pass, and a pass runs each
// kernel's variants back to back, so that drift of the machine cancels in
// the ratios of one pass; the report takes the spread over passes. Each
// pass starts with the machine probes (machine.h), which price the kernels'
// defined orders on this machine.
//
//   kernelpack_bench [--passes=N] [Google Benchmark flags]
//   kernelpack_bench --count-calls=N   calls every entry N times and exits
//                                      (for callgrind's per-call counts)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "host/host.h"
#include "machine.h"
#include "rig.h"

namespace {

namespace catalog = kp::catalog;
namespace host = kp::host;
using kp::bench::Rig;

std::filesystem::path plugin_dir() {
  if (const char* dir = std::getenv("KERNELPACK_BENCH_PLUGIN_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  return KERNELPACK_BENCH_PLUGIN_DIR;
}

std::optional<host::Library> open(const std::filesystem::path& file, const std::string& symbol) {
  if (!std::filesystem::exists(file)) return std::nullopt;
  try {
    return host::Library::open(file, symbol);
  } catch (const host::Error&) {
    return std::nullopt;
  }
}

struct Variant {
  std::string name;  // "kernel", "touch", "peer", "alt"
  kernel_entry entry;
};

struct Subject {
  std::unique_ptr<Rig> rig;
  std::vector<Variant> variants;
};

std::vector<host::Library> libraries;  // kept open for the whole run

std::vector<Subject> load_subjects() {
  const std::filesystem::path plugins = plugin_dir();
  std::vector<Subject> subjects;
  for (const catalog::Kernel& k : catalog::kernels()) {
    auto kernel = open(host::default_kernel_dir() / k.library(), k.entry());
    if (!kernel) continue;
    Subject s{std::make_unique<Rig>(k), {{"kernel", kernel->entry()}}};
    libraries.push_back(std::move(*kernel));
    const std::string name(k.name);
    for (const auto& [variant, file] :
         {std::pair{"touch", "kernelpack_touch.so"}, std::pair{"peer", "kernelpack_peers.so"},
          std::pair{"alt", "kernelpack_alternatives.so"}}) {
      if (auto lib = open(plugins / file, name + "_" + variant)) {
        s.variants.push_back({variant, lib->entry()});
        libraries.push_back(std::move(*lib));
      }
    }
    subjects.push_back(std::move(s));
  }
  return subjects;
}

void run(benchmark::State& state, kernel_entry entry, const Rig* rig) {
  void* const* args = rig->args.data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(entry(args));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * rig->bytes);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * rig->elements);
  state.counters["bytes"] = static_cast<double>(rig->bytes);
  state.counters["elements"] = static_cast<double>(rig->elements);
}

bool take_flag(int& argc, char** argv, std::string_view flag, long& value) {
  for (int a = 1; a < argc; ++a) {
    const std::string_view arg = argv[a];
    if (arg.size() > flag.size() && arg.substr(0, flag.size()) == flag && arg[flag.size()] == '=') {
      value = std::strtol(argv[a] + flag.size() + 1, nullptr, 10);
      for (int b = a; b + 1 < argc; ++b) argv[b] = argv[b + 1];
      --argc;
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  long passes = 5, calls = 0;
  take_flag(argc, argv, "--passes", passes);
  const bool counting = take_flag(argc, argv, "--count-calls", calls);

  std::vector<Subject> subjects = load_subjects();
  if (subjects.empty()) {
    std::fprintf(stderr, "no kernel library in %s\n", host::default_kernel_dir().c_str());
    return 1;
  }

  if (counting) {
    for (const Subject& s : subjects) {
      for (const Variant& v : s.variants) {
        for (long c = 0; c < calls; ++c) v.entry(s.rig->args.data());
      }
    }
    return 0;
  }

  // A short default time per benchmark: a pass is ~100 benchmarks, and the
  // report repeats passes rather than lengthening them.
  std::vector<char*> args(argv, argv + argc);
  bool has_min_time = false;
  for (int a = 1; a < argc; ++a) has_min_time |= std::strncmp(argv[a], "--benchmark_min_time", 20) == 0;
  static char min_time[] = "--benchmark_min_time=0.05";
  if (!has_min_time) args.insert(args.begin() + 1, min_time);
  int n = static_cast<int>(args.size());

  std::vector<const Rig*> rigs;
  for (const Subject& s : subjects) rigs.push_back(s.rig.get());
  const std::vector<kp::bench::Probe> probes = kp::bench::machine_probes(rigs);
  for (long p = 1; p <= passes; ++p) {
    for (const kp::bench::Probe& probe : probes) {
      const std::string name = "machine/" + probe.name + "/" + std::to_string(p);
      benchmark::RegisterBenchmark(name.c_str(), [&probe](benchmark::State& state) {
        probe.run(state, probe.rig);
        state.counters["ops"] = probe.ops;
      });
    }
    for (const Subject& s : subjects) {
      for (const Variant& v : s.variants) {
        const std::string name = std::string(s.rig->kernel->name) + "/" + v.name + "/" + std::to_string(p);
        benchmark::RegisterBenchmark(name.c_str(), run, v.entry, s.rig.get());
      }
    }
  }
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
