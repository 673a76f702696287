// `kpack verify`: everything a folder of kernel libraries must pass, kernel
// by kernel — the contract checks, the edge-case tables, random trials
// against the reference models and the golden vectors.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/catalog.h"
#include "checker/sandbox.h"
#include "host/host.h"
#include "golden.h"

namespace kp::kpack {

enum class Stage { contract, cases, random, golden };
inline constexpr std::array kStages = {Stage::contract, Stage::cases, Stage::random, Stage::golden};
std::string_view to_string(Stage stage);
std::optional<Stage> stage_named(std::string_view name);
std::string stage_list();  // "contract, cases, random, golden"

// The first failure of a stage.
// Every member has a default, so a failure names only what it knows:
// Failure{.what = ..., .text = ...}.
struct Failure {
  std::string what = {};    // the case, trial or check that failed
  std::string text = {};    // "shifted[7]: expected 2 (0x40000000), got 0 (0x00000000)"
  std::string inputs = {};  // the inputs that show it, one line per slot
  // The differing element, when there is one.
  std::optional<std::size_t> slot = {}, index = {};
  std::uint32_t expected = 0, actual = 0;
  // How the child calling the kernel ended, when that was the failure:
  // "TIMEOUT", "SIGSEGV", "SYSCALL", "EXIT 3", "LOAD".
  std::string end = {};
};

struct StageResult {
  bool ran = false;
  std::size_t passed = 0, total = 0;
  std::optional<Failure> failure;
  std::string note;  // why a stage did not run, or what it covered
  bool ok() const { return !ran || !failure; }
};

struct KernelResult {
  std::string name;
  bool present = false;
  std::string error;  // why nothing of the library ran (unreadable, refused)
  std::array<StageResult, kStages.size()> stages;
  StageResult& stage(Stage s) { return stages[static_cast<std::size_t>(s)]; }
  const StageResult& stage(Stage s) const { return stages[static_cast<std::size_t>(s)]; }
  bool passed() const;
};

// The most random trials per kernel a run may ask for: at about a
// millisecond a trial for the largest kernel, well inside the default
// time limit. More is refused as a usage error.
inline constexpr std::size_t kMaxTrials = 1'000'000;

struct VerifyOptions {
  std::filesystem::path dir;
  std::size_t trials = 1000;
  std::uint64_t seed = 0x6B706B76u;            // "kpkv"
  std::vector<GoldenCase> golden;              // cases of every kernel, from the golden file
  std::array<bool, kStages.size()> skipped{};  // by Stage: every stage runs unless skipped
  bool runs(Stage s) const { return !skipped[static_cast<std::size_t>(s)]; }
  void skip(Stage s) { skipped[static_cast<std::size_t>(s)] = true; }
  unsigned timeout_seconds = 600;  // per kernel, all stages; 0 for none
};

// Progress of a long run, told as it happens.
using ProgressFn =
    std::function<void(std::string_view kernel, Stage stage, std::size_t done, std::size_t total)>;

// Verifies one kernel of the folder: reads and audits the library, and only
// when it passes the audits calls it, always in sandboxed children whose
// results the parent judges. A kernel that crashes, hangs or makes a system
// call fails; kpack goes on. Throws checker::SystemError for a failure of
// kpack itself (no fork, no memory).
KernelResult verify_kernel(const catalog::Kernel& kernel, const VerifyOptions& options,
                           const ProgressFn& progress = {});

// Verifies every kernel of `kernels`, as many at once as the CPUs this
// process may use allow, and hands each result to `done` in the order of
// `kernels`, on the calling thread, with its stages told to `progress`
// first. What is found does not depend on the number of CPUs.
void verify_kernels(const std::vector<const catalog::Kernel*>& kernels, const VerifyOptions& options,
                    const std::function<void(const catalog::Kernel&)>& begin, const ProgressFn& progress,
                    const std::function<void(const catalog::Kernel&, KernelResult&)>& done);

// One call of a kernel on `frame`'s contents in a sandboxed child, for
// `kpack call`: the frame then holds every slot as the call left it.
struct CallOutcome {
  std::optional<kernel_status> status;  // when the call returned
  std::uint32_t mxcsr = 0;              // MXCSR after the call
  std::string failure;                  // how the child ended, when it did not return
};
CallOutcome call_sandboxed(const checker::SealedLibrary& lib, host::Frame& frame,
                           const checker::TimeLimit& limit);

// The result as JSON. For output every string is escaped (plain ASCII
// whatever bytes a library or file held); `raw` keeps the bytes as they
// are, for handing a result from a worker process to the parent, which
// escapes it once when it prints.
enum class Strings { escaped, raw };
nlohmann::ordered_json to_json(const KernelResult& result, Strings strings = Strings::escaped);

}  // namespace kp::kpack
