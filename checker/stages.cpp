// The stages of one kernel's verification: the audits and contract checks,
// the calls of the edge cases, random trials and golden vectors in
// sandboxed children, each judged here, and the proof of the bytes read.
#include "verify.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>

#include "cases/cases.h"
#include "checker/batch.h"
#include "checker/compare.h"
#include "checker/contract.h"
#include "checker/sandbox.h"
#include "checker/schedule.h"
#include "checker/solved.h"
#include "checker/values.h"
#include "host/host.h"
#include "models/models.h"
#include "prover/prove.h"
#include "prover/report.h"

namespace kp::checker {

std::string_view to_string(Stage stage) {
  switch (stage) {
    case Stage::contract: return "contract";
    case Stage::cases: return "cases";
    case Stage::random: return "random";
    case Stage::golden: return "golden";
  }
  return "?";
}

std::optional<Stage> stage_named(std::string_view name) {
  for (Stage s : kStages) {
    if (to_string(s) == name) return s;
  }
  return std::nullopt;
}

std::string stage_list() {
  std::string list;
  for (Stage s : kStages) list += (list.empty() ? "" : ", ") + std::string(to_string(s));
  return list;
}

bool KernelResult::tested() const {
  if (!present || !error.empty()) return false;
  for (const StageResult& s : stages) {
    if (!s.ok()) return false;
  }
  return true;
}

std::size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

namespace {

// How many children one kernel's stage runs at once: its share of the CPUs
// when several kernels are verified at once.
std::atomic<std::size_t> g_children_per_stage{0};

}  // namespace

void set_children_per_stage(std::size_t n) { g_children_per_stage = n; }

namespace {

std::size_t children_per_stage() {
  const std::size_t n = g_children_per_stage.load();
  return n != 0 ? n : std::max<std::size_t>(1, usable_cpus() - 1);
}

// ---- calls in sandboxed children ---------------------------------------------

constexpr std::uint32_t kDefaultMxcsr = checker::kMxcsrMasks;

// What a stage does with each of its calls.
struct StagePlan {
  std::size_t calls = 0;
  std::uint32_t prefill = 0x7FA5A5A5u;                     // outputs hold garbage before every call
  bool stop_at_first = false;                              // count only up to the first failure
  std::function<void(std::size_t, host::Frame&)> prepare;  // call i's inputs
  std::function<std::string(std::size_t)> name;            // "trial 3 (...)"
  // Call i's failure, judged from its inputs and what the kernel left.
  std::function<std::optional<Failure>(std::size_t, const host::Frame& inputs, const host::Frame& got,
                                       kernel_status)>
      judge;
};

// A stage's calls go in batches of at most this many calls and bytes of
// shared memory: sizes that depend on the kernel alone, so that the batches,
// and so what is found and reported, are the same on any machine.
constexpr std::size_t kBatchCalls = 256;
constexpr std::size_t kBatchBytes = 16u << 20;

std::optional<Failure> mxcsr_fault(std::uint32_t mxcsr) {
  if ((mxcsr & ~checker::kMxcsrFlags) == kDefaultMxcsr) return std::nullopt;
  char text[96];
  std::snprintf(text, sizeof text, "left MXCSR at 0x%04X; it was called with 0x%04X", mxcsr, kDefaultMxcsr);
  return Failure{.text = text};
}

// Judges the calls a batch made, call `first` of the plan its first, in
// order. False when the stage stops at its first failure and had one.
bool judge_batch(const StagePlan& plan, const checker::CallBatch& batch, std::size_t first,
                 host::Frame& inputs, host::Frame& got, StageResult& r) {
  for (std::size_t i = 0; i < batch.done(); ++i) {
    batch.given(i, inputs);
    batch.after(i, got);
    ++r.total;
    std::optional<Failure> fault = plan.judge(first + i, inputs, got, batch.status(i));
    if (!fault) {
      if (auto b = batch.fault(i)) fault = Failure{.text = *b};
    }
    if (!fault) fault = mxcsr_fault(batch.fp_after(i).mxcsr);
    if (!fault) {
      ++r.passed;
      continue;
    }
    if (!r.failure) {
      if (fault->what.empty()) fault->what = plan.name(first + i);
      if (fault->inputs.empty()) fault->inputs = checker::describe_inputs(inputs);
      r.failure = std::move(fault);
    }
    if (plan.stop_at_first) return false;
  }
  return true;
}

// Runs a stage's calls in sandboxed children, a batch each, as many at once
// as there are CPUs to use; plans every call here (inputs, where each
// buffer lies, the bytes around it) and judges every call here, in order,
// telling `told` the count judged after each batch. False when a child
// ended abnormally (the stage then fails with how it ended, and no later
// stage runs).
bool run_stage(const catalog::Kernel& k, const checker::SealedLibrary& lib, const StagePlan& plan,
               std::uint64_t placement_seed, const checker::TimeLimit& limit,
               const std::function<void(std::size_t)>& told, StageResult& r) {
  r.ran = true;
  const std::size_t per_batch = std::clamp<std::size_t>(
      kBatchBytes / std::max<std::size_t>(1, checker::CallBatch::bytes_for(k, 1)), 1, kBatchCalls);
  const std::size_t at_once = children_per_stage();
  bits::Rng placement(placement_seed);
  // Batches of drawn sizes, from half the most to the most, so that no
  // count of calls per child is a pattern a kernel could rely on.
  std::vector<std::size_t> starts{0};
  for (bits::Rng sizes(placement_seed ^ 0xB47C4E5u); starts.back() < plan.calls;) {
    starts.push_back(
        std::min(plan.calls, starts.back() + (per_batch + 1) / 2 + sizes() % (per_batch / 2 + 1)));
  }
  const std::size_t batches = starts.size() - 1;
  host::Frame f(k), inputs(k), got(k);
  std::deque<std::unique_ptr<checker::CallBatch>> running;
  std::size_t planned = 0;
  auto launch = [&] {
    const std::size_t first = starts[planned], n = starts[planned + 1] - first;
    {
      const checker::TimeLimit::Uncharged planning(limit);
      running.push_back(std::make_unique<checker::CallBatch>(k, n));
      for (std::size_t i = 0; i < n; ++i) {
        plan.prepare(first + i, f);
        checker::prefill_outputs(f, plan.prefill);
        running.back()->set(i, f, checker::varied_placement(k, placement), placement);
      }
    }
    running.back()->start(lib, limit);
    ++planned;
  };
  for (std::size_t b = 0; b < batches; ++b) {
    while (planned < batches && running.size() < at_once) launch();
    checker::CallBatch& batch = *running.front();
    // Children that finished behind the first give their CPUs back at once.
    for (long us = 20; !batch.poll(); us = std::min<long>(2 * us, 500)) {
      for (const auto& other : running) other->poll();
      const timespec ts{0, us * 1000};
      ::nanosleep(&ts, nullptr);
    }
    const checker::ChildEnd end = batch.wait();
    const checker::TimeLimit::Uncharged judging(limit);
    const std::size_t first = starts[b], n = batch.size();
    if (!judge_batch(plan, batch, first, inputs, got, r)) return true;
    if (told) told(r.total);
    if (!end.clean() || batch.done() < n) {
      const std::size_t at = first + batch.done();
      ++r.total;
      if (!r.failure) {
        batch.given(std::min(batch.done(), n - 1), inputs);
        r.failure = Failure{.what = at < plan.calls ? plan.name(at) : "end",
                            .text = end.describe(limit),
                            .inputs = at < plan.calls ? checker::describe_inputs(inputs) : "",
                            .end = end.label()};
      }
      return false;
    }
    running.pop_front();
  }
  return true;
}

std::optional<Failure> status_failure(kernel_status status) {
  if (status == 0) return std::nullopt;
  return Failure{.text = "returned " + std::to_string(status) + ", not 0"};
}

// ---- the stages --------------------------------------------------------------

void contract_stage(const checker::Audited& lib, const catalog::Kernel& k, const checker::TimeLimit& limit,
                    StageResult& r) {
  r.ran = true;
  for (const checker::Finding& f : checker::run_checks(lib, k, checker::all_checks(), limit)) {
    ++r.total;
    if (f.passed) {
      ++r.passed;
    } else if (!r.failure) {
      r.failure = Failure{.what = std::string(checker::to_string(f.check)), .text = f.detail};
    }
  }
}

Failure mismatch_failure(const bits::Mismatch& m) {
  return Failure{.text = m.text,
                 .slot = m.slot,
                 .index = m.index,
                 .expected = m.expected,
                 .actual = m.actual};
}

StagePlan cases_plan(const std::vector<cases::Case>& table) {
  StagePlan p;
  p.calls = table.size();
  p.prepare = [&](std::size_t i, host::Frame& f) { table[i].apply(f); };
  p.name = [&](std::size_t i) { return "\"" + table[i].what + "\""; };
  p.judge = [&](std::size_t i, const host::Frame&, const host::Frame& got,
                kernel_status status) -> std::optional<Failure> {
    if (auto m = table[i].miss(got)) return mismatch_failure(*m);
    return status_failure(status);
  };
  return p;
}

StagePlan random_plan(const catalog::Kernel& k, kernel_entry model, const VerifyOptions& o, bits::Rng& rng) {
  static constexpr double kSpecialRates[] = {0.0, 0.05, 0.3, 1.0};
  StagePlan p;
  p.calls = o.trials;
  p.prefill = checker::kKernelPrefill;
  p.stop_at_first = true;
  p.prepare = [&rng](std::size_t t, host::Frame& f) {
    checker::fill_random(f, rng, kSpecialRates[t % std::size(kSpecialRates)]);
  };
  p.name = [seed = o.seed](std::size_t t) {
    char what[96];
    std::snprintf(what, sizeof what, "trial %zu (seed 0x%llX, special rate %g)", t + 1,
                  static_cast<unsigned long long>(seed), kSpecialRates[t % std::size(kSpecialRates)]);
    return std::string(what);
  };
  p.judge = [want = std::make_shared<host::Frame>(k), model](std::size_t, const host::Frame& inputs,
                                                             const host::Frame& got,
                                                             kernel_status status) -> std::optional<Failure> {
    checker::run_model(model, inputs, *want);
    if (auto m = checker::compare(*want, got)) return mismatch_failure(*m);
    return status_failure(status);
  };
  return p;
}

StagePlan golden_plan(const std::vector<const GoldenCase*>& mine) {
  StagePlan p;
  p.calls = mine.size();
  p.prepare = [&](std::size_t i, host::Frame& f) { mine[i]->apply(f); };
  p.name = [&](std::size_t i) { return "line " + std::to_string(mine[i]->line) + ", " + mine[i]->label; };
  p.judge = [&](std::size_t i, const host::Frame&, const host::Frame& got,
                kernel_status status) -> std::optional<Failure> {
    if (auto m = mine[i]->miss(got)) return mismatch_failure(*m);
    return status_failure(status);
  };
  return p;
}

// The stages that call the kernel, each in sandboxed children, in order,
// until one ends abnormally or the time is up.
void call_stages(const catalog::Kernel& k, const checker::SealedLibrary& lib, const VerifyOptions& o,
                 const checker::TimeLimit& limit, const ProgressFn& progress, KernelResult& result) {
  const std::vector<cases::Case> table = cases::for_kernel(k.name);
  std::vector<const GoldenCase*> mine;
  for (const GoldenCase& g : o.golden) {
    if (g.kernel == &k) mine.push_back(&g);
  }
  const kernel_entry model = models::find(k.name);
  // The seed of everything random in the kernel's run: its inputs and,
  // mixed with the stage, where its buffers lie and how its batches split.
  const std::uint64_t seed = kernel_seed(o.seed, k);
  bits::Rng rng(seed);
  for (Stage s : {Stage::cases, Stage::random, Stage::golden}) {
    if (!o.runs(s)) continue;
    StageResult& r = result.stage(s);
    if (limit.expired()) {
      r.note = "not run: " + limit.exceeded();
      return;
    }
    if (s == Stage::random && model == nullptr) {
      r.ran = true;
      r.failure = Failure{.what = "model", .text = "no reference model for " + std::string(k.name)};
      continue;
    }
    if (progress) progress(k.name, s, 0, 1);
    const StagePlan plan = s == Stage::cases    ? cases_plan(table)
                           : s == Stage::random ? random_plan(k, model, o, rng)
                                                : golden_plan(mine);
    const std::uint64_t placement_seed = seed ^ (0x9E3779B97F4A7C15u * (static_cast<std::uint64_t>(s) + 1));
    const auto told = [&, s, calls = plan.calls](std::size_t done) {
      if (progress) progress(k.name, s, done, calls);
    };
    const bool went_on = run_stage(k, lib, plan, placement_seed, limit, told, r);
    if (s == Stage::cases && table.empty()) r.note = "no edge cases";
    if (s == Stage::golden && mine.empty()) r.note = "no golden vectors";
    if (!went_on) return;
  }
}

// A kernel that the golden cases leave out fails its golden stage: a file
// without its vectors verifies nothing about it.
void require_golden(KernelResult& r, const catalog::Kernel& k, const VerifyOptions& o) {
  StageResult& g = r.stage(Stage::golden);
  if (!g.ran || g.failure) return;
  if (const std::optional<std::string> gap = golden_gap(o.golden, k)) {
    g.failure = Failure{.what = path_excerpt(o.golden_file.string()), .text = *gap};
  }
}

// The proof of the bytes the audits read (no second reading of the file),
// or why there is none, and with solvers asked for, their check of it on
// those same bytes (checker/solved.h, as kpack prove --solvers runs it).
ProofResult proof_of(const catalog::Kernel& k, const checker::Audited& lib, const VerifyOptions& o) {
  ProofResult r;
  r.ran = true;
  if (lib.bytes.empty()) {
    r.verdict = prover::to_string(prover::Verdict::cannot_prove);
    r.why = lib.unreadable.value_or(lib.file + " was not read");
    return r;
  }
  const prover::Proof p = prover::prove(k, lib.bytes);
  r.verdict = prover::to_string(p.verdict);
  r.why = prover::reason(k, p);
  r.instructions = p.instructions;
  if (o.solvers.empty()) return r;
  prover::smt::Options asked;
  asked.solvers = o.solvers;
  const Solved s = solve_bytes(k, lib.bytes, p, asked);
  r.solved = true;
  // Our prover's reason where the verdict is its own, else the solvers'
  // (who said what, or the witness they found).
  if (!s.why.empty())
    r.why = s.why;
  else if (s.verdict != p.verdict)
    r.why = witness_summary(k, s);
  r.verdict = prover::to_string(s.verdict);
  r.solved_lines = solved_lines(k, s);
  r.solved_fields = nlohmann::ordered_json::object();
  solved_json(r.solved_fields, k, s);
  return r;
}

}  // namespace

CallOutcome call_sandboxed(const checker::SealedLibrary& lib, host::Frame& frame,
                           const checker::TimeLimit& limit) {
  checker::CallBatch batch(frame.kernel(), 1);
  bits::Rng around(0x6B706B63u);  // "kpkc"
  batch.set(0, frame, checker::CallSetup{}, around);
  checker::ChildEnd end = batch.run(lib, limit);
  CallOutcome out;
  if (batch.done() == 1) {
    batch.after(0, frame);
    out.status = batch.status(0);
    out.mxcsr = batch.fp_after(0).mxcsr;
    if (auto b = batch.fault(0)) out.failure = *b;
  }
  if (!end.clean() || batch.done() != 1) {
    out.status.reset();
    if (end.how == checker::ChildEnd::How::exited && end.step.empty()) end.step = "calling";
    out.failure = end.describe(limit);
  }
  if (!out.failure.empty()) out.status.reset();
  return out;
}

KernelResult verify_kernel(const catalog::Kernel& k, const VerifyOptions& o, const ProgressFn& progress) {
  std::error_code ec;
  const bool present = std::filesystem::symlink_status(o.dir / k.library(), ec).type() !=
                           std::filesystem::file_type::not_found &&
                       !ec;
  if (!present) {
    KernelResult result;
    result.name = k.name;
    result.tests_only = o.tests_only;
    return result;
  }
  // The one opening of the file: everything after reads these bytes.
  return verify_library(k, elf::read_library(o.dir / k.library()), o, progress);
}

KernelResult verify_library(const catalog::Kernel& k, elf::LibraryBytes read, const VerifyOptions& o,
                            const ProgressFn& progress) {
  KernelResult result;
  result.name = k.name;
  result.present = true;
  result.tests_only = o.tests_only;
  // The time limit covers everything from the bytes read on.
  const checker::TimeLimit limit = checker::TimeLimit::seconds_from_now(o.timeout_seconds);
  if (progress) progress(k.name, Stage::contract, 0, 1);
  const checker::Audited lib = checker::audit_library(std::move(read), k, limit);
  const bool contract = o.runs(Stage::contract);
  if (contract) contract_stage(lib, k, limit, result.stage(Stage::contract));
  // Nothing of a library that is unreadable or fails an audit ever runs;
  // the contract stage says why, or else the row does.
  if (const std::optional<std::string> refused = lib.refusal()) {
    if (!contract) result.error = *refused;
  } else {
    call_stages(k, lib.sealed, o, limit, progress, result);
    if (o.runs(Stage::golden)) require_golden(result, k, o);
  }
  // The proof last: with the solvers it takes seconds, which are not the
  // calls' to spend.
  if (!o.tests_only) result.proof = proof_of(k, lib, o);
  return result;
}

std::optional<std::string> first_failure(const KernelResult& r) {
  if (!r.present) return r.name + ": not present";
  if (!r.error.empty()) return r.error;
  for (Stage s : kStages) {
    const StageResult& sr = r.stage(s);
    if (sr.failure) return std::string(to_string(s)) + ": " + sr.failure->what + ": " + sr.failure->text;
    // A stage asked for that the time left no room for verified nothing.
    if (!sr.ran && sr.note.starts_with("not run")) return std::string(to_string(s)) + ": " + sr.note;
  }
  if (!r.tests_only && !r.proof.proven()) {
    return "proof: " + (r.proof.ran ? r.proof.verdict : "not run") +
           (r.proof.why.empty() ? "" : ": " + r.proof.why);
  }
  return std::nullopt;
}

}  // namespace kp::checker
