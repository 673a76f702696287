#include "verify.h"

#include "elf/text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "cases/cases.h"
#include "checker/compare.h"
#include "checker/contract.h"
#include "checker/sandbox.h"
#include "host/host.h"
#include "models/models.h"

namespace kp::kpack {

// These names are also the keys of the JSON stages and the words stage_named accepts, so renaming
// one changes all of these together.
std::string_view to_string(Stage stage) {
  switch (stage) {
    case Stage::contract: return "contract";
    case Stage::cases: return "cases";
    case Stage::random: return "random";
    case Stage::golden: return "golden";
  }
  return "?";
}

// The match is exact, case included; an unknown name gives nullopt.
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

// An absent library or one with an error never passes. A stage that did not run does not count
// against the kernel, since ok() looks for a failure only in stages that ran.
bool KernelResult::passed() const {
  if (!present || !error.empty()) return false;
  for (const StageResult& s : stages) {
    if (!s.ok()) return false;
  }
  return true;
}

namespace {

// ---- calls in a sandboxed child ---------------------------------------------

// The bytes of every slot of a frame, one slot after another.
std::size_t frame_bytes(const catalog::Kernel& k) {
  std::size_t n = 0;
  for (std::size_t slot = 1; slot <= k.arity(); ++slot) n += k.slot(slot).bytes();
  return n;
}

void save(const host::Frame& f, std::byte* to) {
  for (std::size_t slot = 1; slot <= f.kernel().arity(); ++slot) {
    const std::size_t n = f.kernel().slot(slot).bytes();
    std::memcpy(to, f.data(slot), n);
    to += n;
  }
}

void restore(host::Frame& f, const std::byte* from) {
  for (std::size_t slot = 1; slot <= f.kernel().arity(); ++slot) {
    const std::size_t n = f.kernel().slot(slot).bytes();
    std::memcpy(f.data(slot), from, n);
    from += n;
  }
}

// The MXCSR of a call: set to the default (all exceptions masked, round to
// nearest, no FTZ or DAZ) before, read after.
constexpr std::uint32_t kDefaultMxcsr = 0x1F80u, kMxcsrFlags = 0x003Fu;

[[gnu::noinline]] kernel_status call_with_default_mxcsr(kernel_entry entry, void* const* args,
                                                        std::uint32_t& after) {
  const std::uint32_t set = kDefaultMxcsr;
  asm volatile("ldmxcsr %0" ::"m"(set));
  const kernel_status status = entry(args);
  asm volatile("stmxcsr %0" : "=m"(after));
  asm volatile("ldmxcsr %0" ::"m"(set));
  return status;
}

// A batch of calls of one kernel, made in one sandboxed child. The parent
// keeps its own copy of every call's inputs; the shared memory holds what
// the child reads (the inputs and prefilled outputs), what it leaves (every
// slot after the call, the status and the MXCSR) and how far it got.
class Batch {
 public:
  Batch(const catalog::Kernel& k, std::size_t n)
      : k_(k), n_(n), bytes_(frame_bytes(k)), record_((2 * bytes_ + 8 + 15) / 16 * 16),
        given_(n * bytes_), memory_(sizeof(Head) + n * record_) {
    head_ = new (memory_.data()) Head;
  }

  void set(std::size_t i, const host::Frame& f) {
    save(f, given_.data() + i * bytes_);
    save(f, record(i));
  }
  // Call i's inputs (and prefilled outputs) as the parent set them.
  void given(std::size_t i, host::Frame& into) const { restore(into, given_.data() + i * bytes_); }
  // Every slot after call i, its status and the MXCSR it left.
  void after(std::size_t i, host::Frame& into) const { restore(into, record(i) + bytes_); }
  kernel_status status(std::size_t i) const { return tail(i)[0]; }
  std::uint32_t mxcsr(std::size_t i) const { return static_cast<std::uint32_t>(tail(i)[1]); }
  std::size_t done() const { return std::min<std::size_t>(static_cast<std::size_t>(head_->done), n_); }

  checker::ChildEnd run(const checker::SealedLibrary& lib, const checker::TimeLimit& limit) {
    return checker::run_sandboxed([&] { return serve(lib); }, head_->notes, lib.fd(), limit);
  }

 private:
  struct Head {
    checker::ChildNotes notes;
    volatile std::uint64_t done = 0;
  };

  std::byte* record(std::size_t i) const { return memory_.data() + sizeof(Head) + i * record_; }
  std::int32_t* tail(std::size_t i) const {
    return reinterpret_cast<std::int32_t*>(record(i) + 2 * bytes_);
  }

  // In the child: every call in turn, each leaving its results.
  int serve(const checker::SealedLibrary& lib) {
    const kernel_entry entry = checker::load_sandboxed(lib, k_, head_->notes);
    host::Frame f(k_);
    const std::vector<void*> args = f.args();
    for (std::size_t i = 0; i < n_; ++i) {
      restore(f, record(i));
      std::uint32_t mxcsr = 0;
      const kernel_status status = call_with_default_mxcsr(entry, args.data(), mxcsr);
      save(f, record(i) + bytes_);
      tail(i)[0] = status;
      tail(i)[1] = static_cast<std::int32_t>(mxcsr);
      head_->done = i + 1;
    }
    return 0;
  }

  const catalog::Kernel& k_;
  std::size_t n_, bytes_, record_;
  std::vector<std::byte> given_;
  checker::SharedMemory memory_;
  Head* head_ = nullptr;
};

// What a stage does with each of its calls.
struct StagePlan {
  std::size_t calls = 0;
  std::uint32_t prefill = 0x7FA5A5A5u;  // outputs hold garbage before every call
  bool stop_at_first = false;           // count only up to the first failure
  std::function<void(std::size_t, host::Frame&)> prepare;  // call i's inputs
  std::function<std::string(std::size_t)> name;            // "trial 3 (...)"
  // Call i's failure, judged from its inputs and what the kernel left.
  std::function<std::optional<Failure>(std::size_t, const host::Frame& inputs,
                                       const host::Frame& got, kernel_status)> judge;
};

// The calls of a batch that fit in this many bytes of shared memory at once.
constexpr std::size_t kBatchBytes = 32u << 20;

std::optional<Failure> mxcsr_fault(std::uint32_t mxcsr) {
  if ((mxcsr & ~kMxcsrFlags) == kDefaultMxcsr) return std::nullopt;
  char text[96];
  std::snprintf(text, sizeof text, "left MXCSR at 0x%04X; it was called with 0x%04X", mxcsr,
                kDefaultMxcsr);
  return Failure{.text = text};
}

// Runs a stage's calls in sandboxed children, a batch at a time, and judges
// each call here in the parent. False when a child ended abnormally (the
// stage then fails with how it ended, and no later stage runs).
bool run_stage(const catalog::Kernel& k, const checker::SealedLibrary& lib, const StagePlan& plan,
               const checker::TimeLimit& limit, StageResult& r) {
  r.ran = true;
  const std::size_t per_batch = std::max<std::size_t>(1, kBatchBytes / (2 * frame_bytes(k) + 16));
  host::Frame inputs(k), got(k);
  for (std::size_t first = 0; first < plan.calls; first += per_batch) {
    const std::size_t n = std::min(per_batch, plan.calls - first);
    Batch batch(k, n);
    for (std::size_t i = 0; i < n; ++i) {
      host::Frame f(k);
      plan.prepare(first + i, f);
      checker::prefill_outputs(f, plan.prefill);
      batch.set(i, f);
    }
    const checker::ChildEnd end = batch.run(lib, limit);
    for (std::size_t i = 0; i < batch.done(); ++i) {
      batch.given(i, inputs);
      batch.after(i, got);
      ++r.total;
      std::optional<Failure> f = plan.judge(first + i, inputs, got, batch.status(i));
      if (!f) f = mxcsr_fault(batch.mxcsr(i));
      if (!f) {
        ++r.passed;
        continue;
      }
      if (!r.failure) {
        if (f->what.empty()) f->what = plan.name(first + i);
        if (f->inputs.empty()) f->inputs = checker::describe_inputs(inputs);
        r.failure = std::move(f);
      }
      if (plan.stop_at_first) return true;
    }
    if (!end.clean() || batch.done() < n) {
      const std::size_t at = first + batch.done();
      ++r.total;
      if (!r.failure) {
        const checker::ChildEnd& e = end;
        batch.given(std::min(batch.done(), n - 1), inputs);
        r.failure = Failure{.what = at < plan.calls ? plan.name(at) : "end",
                            .text = e.describe(limit),
                            .inputs = at < plan.calls ? checker::describe_inputs(inputs) : "",
                            .end = e.label()};
      }
      return false;
    }
  }
  return true;
}

// Leaves what and inputs empty for run_stage to fill in.
std::optional<Failure> status_failure(kernel_status status) {
  if (status == 0) return std::nullopt;
  return Failure{.text = "returned " + std::to_string(status) + ", not 0"};
}

// ---- the stages --------------------------------------------------------------

void contract_stage(const checker::Audited& lib, const catalog::Kernel& k,
                    const checker::TimeLimit& limit, StageResult& r) {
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

// The functions refer to the caller's table rather than a copy, so it must outlive the plan.
StagePlan cases_plan(const std::vector<cases::Case>& table) {
  StagePlan p;
  p.calls = table.size();
  p.prepare = [&](std::size_t i, host::Frame& f) { table[i].apply(f); };
  p.name = [&](std::size_t i) { return "\"" + table[i].what + "\""; };
  p.judge = [&](std::size_t i, const host::Frame&, const host::Frame& got,
                kernel_status status) -> std::optional<Failure> {
    // Values are compared before the status, so a call that is wrong in both is reported by the
    // differing element, which tells more.
    if (auto m = table[i].miss(got)) return mismatch_failure(*m);
    return status_failure(status);
  };
  return p;
}

StagePlan random_plan(const catalog::Kernel& k, kernel_entry model,
                      const VerifyOptions& o, bits::Rng& rng) {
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
  p.judge = [&k, model](std::size_t, const host::Frame& inputs, const host::Frame& got,
                        kernel_status status) -> std::optional<Failure> {
    host::Frame want(k);
    checker::run_model(model, inputs, want);
    if (auto m = checker::compare(want, got)) return mismatch_failure(*m);
    return status_failure(status);
  };
  return p;
}

// Holds references to the list and, through its pointers, to the caller's golden cases; both must
// outlive the plan.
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

// The kernel's place in the catalog, from 1. It is found by pointer subtraction, so k must be the
// catalog's own element and not a copy.
std::size_t index_of(const catalog::Kernel& k) {
  return static_cast<std::size_t>(&k - catalog::kernels().data()) + 1;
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
  bits::Rng rng(o.seed * 1000003u + index_of(k));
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
    const bool went_on = run_stage(k, lib, plan, limit, r);
    if (s == Stage::cases && table.empty()) r.note = "no edge cases";
    if (s == Stage::golden && mine.empty()) r.note = "no golden vectors";
    if (!went_on) return;
  }
}

}  // namespace

CallOutcome call_sandboxed(const checker::SealedLibrary& lib, host::Frame& frame,
                           const checker::TimeLimit& limit) {
  Batch batch(frame.kernel(), 1);
  batch.set(0, frame);
  checker::ChildEnd end = batch.run(lib, limit);
  CallOutcome out;
  if (batch.done() == 1) {
    batch.after(0, frame);
    out.status = batch.status(0);
    out.mxcsr = batch.mxcsr(0);
  }
  if (!end.clean() || batch.done() != 1) {
    out.status.reset();
    if (end.how == checker::ChildEnd::How::exited && end.step.empty()) end.step = "calling";
    out.failure = end.describe(limit);
  }
  return out;
}

KernelResult verify_kernel(const catalog::Kernel& k, const VerifyOptions& o,
                           const ProgressFn& progress) {
  KernelResult result;
  result.name = k.name;
  std::error_code ec;
  result.present = std::filesystem::symlink_status(o.dir / k.library(), ec).type() !=
                   std::filesystem::file_type::not_found && !ec;
  if (!result.present) return result;

  // The time limit covers everything from reading the file on.
  const checker::TimeLimit limit = checker::TimeLimit::seconds_from_now(o.timeout_seconds);
  if (progress) progress(k.name, Stage::contract, 0, 1);
  const checker::Audited lib = checker::audit_library(o.dir, k, limit);
  const bool contract = o.runs(Stage::contract);
  if (contract) contract_stage(lib, k, limit, result.stage(Stage::contract));
  // Nothing of a library that is unreadable or fails an audit ever runs;
  // the contract stage says why, or else the row does.
  if (const std::optional<std::string> refused = lib.refusal()) {
    if (!contract) result.error = *refused;
    return result;
  }
  call_stages(k, lib.sealed, o, limit, progress, result);
  return result;
}

nlohmann::ordered_json to_json(const KernelResult& r) {
  nlohmann::ordered_json j;
  j["kernel"] = r.name;
  j["present"] = r.present;
  j["passed"] = r.passed();
  // Every string that may hold a library's or a file's bytes, escaped:
  // plain ASCII, so the JSON is valid whatever the bytes were.
  const auto text = [](const std::string& t) { return elf::printable(t, SIZE_MAX); };
  if (!r.error.empty()) j["error"] = text(r.error);
  nlohmann::ordered_json stages = nlohmann::ordered_json::object();
  for (Stage s : kStages) {
    const StageResult& sr = r.stage(s);
    nlohmann::ordered_json js;
    js["ran"] = sr.ran;
    js["passed"] = sr.passed;
    js["total"] = sr.total;
    if (!sr.note.empty()) js["note"] = text(sr.note);
    if (sr.failure) {
      const Failure& f = *sr.failure;
      nlohmann::ordered_json jf{{"what", text(f.what)}, {"text", text(f.text)}, {"inputs", text(f.inputs)}};
      if (!f.end.empty()) jf["end"] = text(f.end);
      if (f.slot) {
        jf["slot"] = *f.slot;
        jf["index"] = *f.index;
        jf["expected"] = f.expected;
        jf["actual"] = f.actual;
      }
      js["failure"] = jf;
    }
    stages[std::string(to_string(s))] = js;
  }
  j["stages"] = stages;
  return j;
}

}  // namespace kp::kpack
