// Verification of a folder of kernel libraries against the pack's
// definition, kernel by kernel: the contract checks, the edge-case tables,
// random trials against the reference models, the golden vectors, and the
// proof from the machine code of the very bytes the audits read. One call,
// verify(), gives the whole report, its verdicts included; whatever shows
// it (kpack, a test, a host) only prints it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/catalog.h"
#include "checker/golden.h"
#include "checker/sandbox.h"
#include "elf/file.h"
#include "host/host.h"
#include "prover/smt/solvers.h"

namespace kp::checker {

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

// What the prover found of the bytes the audits read. Tests call a kernel
// on inputs; only a proof says what it does on every call, so a kernel
// that recognises its harness (reads the time stamp counter, its return
// address, keeps state) is failed by it alone.
//
// With solvers asked for (VerifyOptions::solvers), the proof is checked by
// them as kpack prove --solvers checks it (checker/solved.h): the verdict
// and its reason are then our prover's and the solvers' together, and
// `solved` holds what prove's report gives the kernel, its lines of text
// (escaped) and its JSON fields (the `solvers` object, a witness and its
// `call`).
struct ProofResult {
  bool ran = false;
  std::string verdict;  // "proven", "differs", "cannot prove"
  std::string why;      // prove's reason, when not proven
  std::size_t instructions = 0;
  bool solved = false;  // the solvers were asked
  std::string solved_lines;
  nlohmann::ordered_json solved_fields;
  bool proven() const { return ran && verdict == "proven"; }
};

struct KernelResult {
  std::string name;
  bool present = false;
  bool tests_only = false;  // the testing verdict alone: no proof asked for
  std::string error;        // why nothing of the library ran (unreadable, refused)
  std::array<StageResult, kStages.size()> stages;
  ProofResult proof;
  StageResult& stage(Stage s) { return stages[static_cast<std::size_t>(s)]; }
  const StageResult& stage(Stage s) const { return stages[static_cast<std::size_t>(s)]; }
  // Present, readable, and every stage that ran passed.
  bool tested() const;
  // Tested, and proven unless only the tests were asked for.
  bool passed() const { return tested() && (tests_only || proof.proven()); }
};

// The most random trials per kernel a run may ask for: at about a
// millisecond a trial for the largest kernel, well inside the default
// time limit.
inline constexpr std::size_t kMaxTrials = 1'000'000;

struct VerifyOptions {
  std::filesystem::path dir;
  std::vector<const catalog::Kernel*> kernels;  // verify(): empty for every kernel
  std::size_t trials = 1000;
  std::uint64_t seed = 0x6B706B76u;            // "kpkv"
  std::filesystem::path golden_file;           // verify(): read when the golden stage runs (none: refused)
  std::vector<GoldenCase> golden;              // verify_kernel(): cases of every kernel
  std::array<bool, kStages.size()> skipped{};  // by Stage: every stage runs unless skipped
  bool runs(Stage s) const { return !skipped[static_cast<std::size_t>(s)]; }
  void skip(Stage s) { skipped[static_cast<std::size_t>(s)] = true; }
  unsigned timeout_seconds = 600;  // per kernel, all stages; 0 for none
  bool tests_only = false;         // leave out the proof and its verdict
  // The solvers that check each proof (none: our prover's verdict alone).
  // Their time is not the kernel's: it is outside timeout_seconds, each
  // query under the solvers' own limit.
  std::vector<prover::smt::Solver> solvers;
};

// Progress of a long run, told as it happens: a stage begins with done 0,
// and a stage of many calls tells its count as it goes.
using ProgressFn =
    std::function<void(std::string_view kernel, Stage stage, std::size_t done, std::size_t total)>;

// Verifies one kernel of options.dir: reads and audits the library, proves
// the bytes read, and only when they pass the audits calls them, always in
// sandboxed children whose results the parent judges. A kernel that
// crashes, hangs or makes a system call fails; nothing else stops. Applies
// every verdict rule (the golden file's gap rule included). Throws
// SystemError for a failure of this process (no fork, no memory).
KernelResult verify_kernel(const catalog::Kernel& kernel, const VerifyOptions& options,
                           const ProgressFn& progress = {});

// The same for one library's bytes as the opener read them
// (elf::read_library), its fault included: audited, proven and called
// from those bytes alone, never read again, so that what a host verifies is
// what it then loads. verify_kernel reads options.dir/<kernel>.so once and
// verifies it through this; options.dir is not used here.
KernelResult verify_library(const catalog::Kernel& kernel, elf::LibraryBytes read,
                            const VerifyOptions& options, const ProgressFn& progress = {});

// The first reason a result is not a pass, one line ("not present", the
// library's refusal, "<stage>: <what>: <text>", the proof's verdict and
// reason), or nullopt when it passed.
std::optional<std::string> first_failure(const KernelResult& result);

// A whole run: its options, each kernel's result in the order asked for,
// and the tally.
struct Report {
  std::filesystem::path dir, golden_file;  // golden_file empty when the stage did not run
  std::size_t trials = 0;
  std::uint64_t seed = 0;
  bool random = false, golden = false;  // whether these stages ran
  bool tests_only = false;
  std::vector<prover::smt::Solver> solvers;  // those that checked each proof
  std::vector<KernelResult> kernels;
  std::size_t passed = 0, failed = 0, missing = 0;
  bool ok() const { return failed == 0 && missing == 0; }
};

// What stops a run before any kernel: no folder (the verdict is then
// failure, as for a missing kernel), or a golden file that cannot be used.
struct VerifyError : std::runtime_error {
  enum class Kind { no_folder, golden };
  VerifyError(Kind k, const std::string& why) : std::runtime_error(why), kind(k) {}
  Kind kind;
};

// What a caller hears while verify() runs, on the calling thread: a
// kernel's beginning, its progress, and its result (verdict and all) as
// soon as it is known, in the order of the kernels.
struct VerifyEvents {
  std::function<void(const catalog::Kernel&)> begin;
  ProgressFn progress;
  std::function<void(const KernelResult&)> done;
};

// Verifies the kernels of options.dir, as many at once as the CPUs this
// process may use allow. What is found does not depend on the number of
// CPUs. Throws VerifyError, and SystemError for a failure of this process.
Report verify(const VerifyOptions& options, const VerifyEvents& events = {});

// One call of a kernel on `frame`'s contents in a sandboxed child, for
// `kpack call`: the frame then holds every slot as the call left it.
struct CallOutcome {
  std::optional<kernel_status> status;  // when the call returned
  std::uint32_t mxcsr = 0;              // MXCSR after the call
  std::string failure;                  // how the child ended, when it did not return
};
CallOutcome call_sandboxed(const SealedLibrary& lib, host::Frame& frame, const TimeLimit& limit);

}  // namespace kp::checker
