// The checks that call a kernel: the calling contract, the floating-point
// environment, concurrent calls and alignment. Each plans its calls in the
// parent; sandboxed children make them and leave what the kernel did in
// shared memory; the parent judges it.
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "audits.h"
#include "batch.h"
#include "compare.h"
#include "host/host.h"

namespace kp::checker::detail {
namespace {

using catalog::Role;

// A fixed seed per kernel, so a failure repeats.
std::uint64_t seed_of(std::string_view name) {
  std::uint64_t h = 0xCBF29CE484222325u;
  for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3u;
  return h;
}

std::string slot_text(const catalog::Kernel& k, std::size_t slot) {
  return "slot " + std::to_string(slot) + " (" + std::string(k.slot(slot).name) + ")";
}

// The first element where two frames differ bit for bit, among the written
// slots (outputs and in-place) or among the inputs.
std::optional<std::string> first_difference(const host::Frame& want, const host::Frame& got,
                                            bool written_slots) {
  const catalog::Kernel& k = want.kernel();
  for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
    const catalog::Slot& s = k.slot(slot);
    if (s.written() != written_slots) continue;
    for (std::size_t i = 0; i < s.count; ++i) {
      const std::uint32_t w = want.get(slot, i), g = got.get(slot, i);
      if (w != g) {
        return std::string(s.name) + "[" + std::to_string(i) + "]: " + bits::describe(g, s.type) + ", not " +
               bits::describe(w, s.type);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> status_fault(kernel_status s) {
  if (s == 0) return std::nullopt;
  return "returned " + std::to_string(s) + ", not 0";
}

constexpr std::uint32_t kOutputFills[] = {0x00000000u, 0xFFFFFFFFu, 0x7FC00000u, 0x7F800001u, 0xFFA5A5A5u};
constexpr std::uint32_t kUniformInputs[] = {0x7FC00000u, 0xFFC12345u, 0x7F800001u, 0x7F800000u, 0xFF800000u,
                                            0x00000001u, 0x807FFFFFu, 0x80000000u, 0x7F7FFFFFu, 0xFF7FFFFFu};

// ---- calls planned and judged by the parent --------------------------------
//
// The calling, environment and alignment checks are probes: calls the parent
// plans (inputs, placement, context slot, prefill, floating-point state), a
// sandboxed child makes through the call-batch layer, and the parent judges
// against its own copy of the plan.

char hexdigit(unsigned v) { return "0123456789ABCDEF"[v & 15]; }
std::string hex4(std::uint32_t v) {
  return std::string("0x") + hexdigit(v >> 12) + hexdigit(v >> 8) + hexdigit(v >> 4) + hexdigit(v);
}

// One planned call and what its result must satisfy.
struct Probe {
  std::string what;
  std::size_t inputs = 0;  // index into the plan's input frames
  std::uint32_t prefill = 0;
  CallSetup setup;
  // What is judged: the written slots equal those of probe `same_as`; the
  // floating-point state comes back as set; one output word.
  std::optional<std::size_t> same_as;
  bool judge_fp = false;
  std::optional<std::pair<std::size_t, std::uint32_t>> word;  // slot, bits
};

struct ProbePlan {
  std::vector<host::Frame> inputs;
  std::vector<Probe> probes;
};

// The parent's verdict on probe i, from what the batch left.
std::optional<std::string> judge_probe(const catalog::Kernel& k, const ProbePlan& plan, std::size_t i,
                                       const CallBatch& batch, const std::vector<host::Frame>& results) {
  const Probe& p = plan.probes[i];
  const host::Frame& got = results[i];
  if (auto st = status_fault(batch.status(i))) return p.what + ": " + *st;
  if (auto b = batch.fault(i)) return p.what + ": " + *b;
  if (p.same_as) {
    if (auto d = first_difference(results[*p.same_as], got, true)) return p.what + ": " + *d;
  }
  if (p.setup.unmapped_slot == 0) {
    if (auto d = first_difference(plan.inputs[p.inputs], got, false)) return p.what + ": changed input " + *d;
  }
  if (p.word && got.get(p.word->first, 0) != p.word->second) {
    const catalog::Type t = k.slot(p.word->first).type;
    return p.what + ": " + bits::describe(got.get(p.word->first, 0), t) + ", not " +
           bits::describe(p.word->second, t);
  }
  const FpState want = p.setup.fp, after = batch.fp_after(i);
  if ((after.mxcsr & ~kMxcsrFlags) != (want.mxcsr & ~kMxcsrFlags)) {
    return p.what + ": MXCSR control bits are " + hex4(after.mxcsr & ~kMxcsrFlags) + " after the call";
  }
  if (p.judge_fp && (after.mxcsr & want.mxcsr & kMxcsrFlags) != (want.mxcsr & kMxcsrFlags)) {
    return p.what + ": status flags " + hex4(after.mxcsr & kMxcsrFlags) +
           " after the call; raised flags were cleared";
  }
  return std::nullopt;
}

// The plan's probes in one batch, planned here.
std::unique_ptr<CallBatch> batch_of(const catalog::Kernel& k, const ProbePlan& plan, std::uint64_t seed) {
  auto batch = std::make_unique<CallBatch>(k, plan.probes.size());
  Rng rng(seed);
  host::Frame f(k);
  for (std::size_t i = 0; i < plan.probes.size(); ++i) {
    const Probe& p = plan.probes[i];
    prepare(f, plan.inputs[p.inputs], p.prefill);
    batch->set(i, f, p.setup, rng);
  }
  return batch;
}

// Judges, in order, the probes a batch made: the first fault, or how the
// child ended, or nullopt.
std::optional<std::string> judge_probes(const Subject& subject, const ProbePlan& plan, CallBatch& batch,
                                        const ChildEnd& end) {
  const catalog::Kernel& k = subject.kernel;
  const TimeLimit::Uncharged judging(subject.limit);
  const std::size_t made = batch.done();
  std::vector<host::Frame> results;
  for (std::size_t i = 0; i < made; ++i) {
    batch.after(i, results.emplace_back(k));
    if (auto fault = judge_probe(k, plan, i, batch, results)) return fault;
  }
  if (end.clean() && made == plan.probes.size()) return std::nullopt;
  ChildEnd e = end;
  if (made < plan.probes.size()) e.step = plan.probes[made].what;
  if (e.how == ChildEnd::How::exited && e.status == kLoadFailed) e.step = end.step;
  return e.describe(subject.limit);
}

// The first fault of the plan's probes; the most stack any call used in
// *deepest, when given.
std::optional<std::string> run_probes(const Subject& subject, const ProbePlan& plan, std::uint64_t seed,
                                      std::size_t* deepest = nullptr) {
  std::unique_ptr<CallBatch> batch;
  {
    const TimeLimit::Uncharged planning(subject.limit);
    batch = batch_of(subject.kernel, plan, seed);
  }
  const ChildEnd end = batch->run(subject.library, subject.limit);
  for (std::size_t i = 0; deepest != nullptr && i < batch->done(); ++i) {
    *deepest = std::max(*deepest, batch->stack_used(i));
  }
  return judge_probes(subject, plan, *batch, end);
}

// Every buffer at a page start, or every one ending at a guard page.
CallSetup all_at(const catalog::Kernel& k, Place place) {
  CallSetup s;
  s.places.assign(k.arity(), SlotPlace{place, 0});
  return s;
}

// A kernel that chooses one of two inputs by comparing two others (the
// catalog's choice) reads only the one it chooses: the other slot points at
// an unmapped page.
struct Selector {
  std::size_t a, b, if_less, if_not_less, out;  // chooses if_less when a < b
};

void plan_unchosen_inputs(const catalog::Kernel& k, ProbePlan& plan) {
  const catalog::Choice& c = k.choice;
  if (c.output.empty()) return;
  const Selector selector{k.find_slot(c.lhs), k.find_slot(c.rhs), k.find_slot(c.first), k.find_slot(c.second),
                          k.find_slot(c.output)};
  const Selector* sel = &selector;
  constexpr std::pair<std::uint32_t, std::uint32_t> kPairs[] = {{0x3F800000u, 0x40000000u},
                                                                {0x40000000u, 0x3F800000u},
                                                                {0x7FC00000u, 0x3F800000u},
                                                                {0x80000000u, 0x00000000u},
                                                                {0xFF800000u, 0x7F800000u}};
  for (const auto& [a, b] : kPairs) {
    const bool less = bits::float_of(a) < bits::float_of(b);
    host::Frame f(k);
    f.set(sel->a, 0, a);
    f.set(sel->b, 0, b);
    f.set(sel->if_less, 0, 0x7F800001u);
    f.set(sel->if_not_less, 0, 0xFFBFFFFFu);
    Probe p;
    p.setup.unmapped_slot = less ? sel->if_not_less : sel->if_less;
    p.what = "the input not chosen (" + slot_text(k, p.setup.unmapped_slot) +
             ") at an unmapped page, a = " + bits::describe(a, k.slot(sel->a).type) +
             ", b = " + bits::describe(b, k.slot(sel->b).type);
    p.word = std::pair{sel->out, less ? 0x7F800001u : 0xFFBFFFFFu};
    p.inputs = plan.inputs.size();
    plan.inputs.push_back(std::move(f));
    plan.probes.push_back(std::move(p));
  }
}

// Every context, array edge, placement and prefill gives the plain call's
// bits, inputs untouched; then status 0 on special inputs.
ProbePlan calling_plan(const catalog::Kernel& k) {
  Rng rng(seed_of(k.name));
  ProbePlan plan;
  plan.inputs.emplace_back(k);
  fill_random(plan.inputs[0], rng, 0.25);
  auto add = [&](std::string what, std::uint32_t fill, auto&& set) {
    Probe p;
    p.what = std::move(what);
    p.prefill = fill;
    p.same_as = 0;
    set(p);
    plan.probes.push_back(std::move(p));
  };
  add("calling with slot 0 null, buffers at page starts, outputs zeroed", 0,
      [](Probe& p) { p.same_as.reset(); });
  add("slot 0 pointing at unmapped memory, inputs read-only", 0,
      [](Probe& p) { p.setup.context = ContextIs::unmapped; });
  add("the argument array of exactly N + 1 entries ending at a guard page", 0, [](Probe&) {});
  add("slot 0 itself in an inaccessible page", 0, [](Probe& p) { p.setup.args = ArgsAt::slot0_in_guard; });
  for (std::uint32_t fill : kOutputFills) {
    char what[64];
    std::snprintf(what, sizeof what, "outputs prefilled with 0x%08X", fill);
    add(what, fill, [](Probe&) {});
  }
  add("every buffer ending flush at a guard page, inputs read-only", 0xFFFFFFFFu,
      [&](Probe& p) { p.setup = all_at(k, Place::page_end); });
  for (int trial = 0; trial < 8; ++trial) {
    add("buffers at varied places in their pages, placement " + std::to_string(trial), 0x7FA5A5A5u,
        [&](Probe& p) { p.setup = varied_placement(k, rng); });
  }
  for (std::uint32_t bits : kUniformInputs) {
    host::Frame special(k);
    for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
      if (k.slot(slot).read()) special.fill(slot, bits);
    }
    char what[64];
    std::snprintf(what, sizeof what, "every input element 0x%08X", bits);
    plan.inputs.push_back(std::move(special));
    add(what, 0xFFFFFFFFu, [&](Probe& p) {
      p.inputs = plan.inputs.size() - 1;
      p.same_as.reset();
    });
  }
  for (int trial = 0; trial < 16; ++trial) {
    host::Frame special(k);
    fill_random(special, rng, trial % 2 ? 0.9 : 0.5);
    plan.inputs.push_back(std::move(special));
    add("random inputs, mostly special values, trial " + std::to_string(trial), 0xFFFFFFFFu, [&](Probe& p) {
      p.inputs = plan.inputs.size() - 1;
      p.same_as.reset();
    });
  }
  plan_unchosen_inputs(k, plan);
  return plan;
}

// Every rounding mode, FTZ/DAZ on and off, flags raised or clear, on
// ordinary and on mostly special inputs: control kept, raised flags kept.
ProbePlan environment_plan(const catalog::Kernel& k) {
  static constexpr const char* kModes[] = {"to nearest", "down", "up", "toward zero"};
  Rng rng(seed_of(k.name) ^ 0xE);
  ProbePlan plan;
  for (int trial = 0; trial < 2; ++trial) {
    plan.inputs.emplace_back(k);
    fill_random(plan.inputs.back(), rng, trial == 0 ? 0.1 : 0.7);
    for (std::uint32_t mode = 0; mode < 4; ++mode) {
      for (bool ftz_daz : {false, true}) {
        for (bool raised : {false, true}) {
          Probe p;
          p.inputs = plan.inputs.size() - 1;
          p.judge_fp = true;
          p.setup.fp =
              FpState{kMxcsrMasks | (mode << 13) | (ftz_daz ? kFtzDaz : 0u) | (raised ? kMxcsrFlags : 0u),
                      static_cast<std::uint16_t>(kX87Masks | (mode << 10) | (ftz_daz ? 0x0000 : 0x0300))};
          p.what = std::string("rounding ") + kModes[mode] +
                   (ftz_daz ? ", FTZ and DAZ set" : ", FTZ and DAZ clear") +
                   (raised ? ", all six flags raised" : ", flags clear") + " (MXCSR " +
                   hex4(p.setup.fp.mxcsr) + ", x87 control " + hex4(p.setup.fp.x87) + ")";
          plan.probes.push_back(std::move(p));
        }
      }
    }
  }
  return plan;
}

// Slots without an alignment demand work at any address (bool slots at
// odd ones), aligned ones at any multiple of 16, with the same results.
ProbePlan alignment_plan(const catalog::Kernel& k) {
  Rng rng(seed_of(k.name) ^ 0xA);
  ProbePlan plan;
  plan.inputs.emplace_back(k);
  fill_random(plan.inputs[0], rng, 0.2);
  Probe plain;
  plain.what = "calling with every buffer at a page start";
  plan.probes.push_back(plain);
  for (std::size_t v = 0; v < 3; ++v) {
    Probe p;
    for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
      const catalog::Slot& s = k.slot(slot);
      const std::size_t offset = s.aligned                          ? 16 * (v + 1)
                                 : s.type == catalog::Type::boolean ? 1 + 6 * v
                                                                    : 4 * (v + 1);
      // kBoundsBytes (a multiple of 16) further into the page.
      p.setup.places.push_back({Place::between, static_cast<std::uint32_t>(offset)});
    }
    p.prefill = 0xFFFFFFFFu;
    p.same_as = 0;
    p.what = std::string("unaligned slots at ") +
             (v == 0   ? "4 mod 16 (bool 1)"
              : v == 1 ? "8 mod 16 (bool 7)"
                       : "12 mod 16 (bool 13)") +
             ", aligned ones " + std::to_string(kBoundsBytes + 16 * (v + 1)) + " bytes into a page";
    plan.probes.push_back(std::move(p));
  }
  return plan;
}

}  // namespace

Verdict check_calling(const Subject& subject) {
  std::size_t deepest = 0;
  if (auto fault =
          run_probes(subject, calling_plan(subject.kernel), seed_of(subject.kernel.name) ^ 0xC, &deepest))
    return Verdict::fail(*fault);
  return Verdict::pass(
      "same bits for every context, array edge, placement and prefill; inputs untouched; status 0; state "
      "kept; "
      "at most " +
      std::to_string(deepest) + " of " + std::to_string(KERNELPACK_STACK_BYTES) + " bytes of stack");
}

Verdict check_environment(const Subject& subject) {
  const ProbePlan plan = environment_plan(subject.kernel);
  if (auto fault = run_probes(subject, plan, seed_of(subject.kernel.name) ^ 0xE))
    return Verdict::fail(*fault);
  return Verdict::pass(std::to_string(plan.probes.size()) +
                       " calls under every rounding mode, FTZ/DAZ on and off: control kept, flags kept");
}

namespace {

constexpr int kThreads = 8;

std::size_t frame_bytes(const catalog::Kernel& k) {
  std::size_t n = 0;
  for (std::size_t slot = 1; slot <= k.arity(); ++slot) n += k.slot(slot).bytes();
  return n;
}

void save_slots(const host::Frame& f, std::byte* to) {
  for (std::size_t slot = 1; slot <= f.kernel().arity(); ++slot) {
    std::memcpy(to, f.data(slot), f.kernel().slot(slot).bytes());
    to += f.kernel().slot(slot).bytes();
  }
}

void restore_slots(host::Frame& f, const std::byte* from) {
  for (std::size_t slot = 1; slot <= f.kernel().arity(); ++slot) {
    std::memcpy(f.data(slot), from, f.kernel().slot(slot).bytes());
    from += f.kernel().slot(slot).bytes();
  }
}

// FNV-1a over a call's written slots and its status: each thread sums the
// digests of its calls, and the parent checks the sum against the
// sequential call's digest times the number of calls.
std::uint64_t digest(const host::Frame& f, kernel_status status) {
  std::uint64_t h = 0xCBF29CE484222325u;
  auto mix = [&](const void* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<const std::uint8_t*>(p)[i]) * 0x100000001B3u;
  };
  for (std::size_t slot = 1; slot <= f.kernel().arity(); ++slot) {
    if (f.kernel().slot(slot).written()) mix(f.data(slot), f.kernel().slot(slot).bytes());
  }
  mix(&status, sizeof status);
  return h;
}

// Two sets of inputs, each shared by four threads, so that a kernel with
// hidden shared state mixes up the two halves' results; each thread's
// in-place buffers start from contents of its own.
struct ThreadsPlan {
  std::vector<host::Frame> shared, start;
};

ThreadsPlan threads_plan(const catalog::Kernel& k) {
  Rng rng(seed_of(k.name) ^ 0x7);
  ThreadsPlan plan;
  for (int i = 0; i < 2; ++i) {
    plan.shared.emplace_back(k);
    fill_random(plan.shared.back(), rng, 0.1);
  }
  for (int t = 0; t < kThreads; ++t) {
    host::Frame& start = plan.start.emplace_back(k);
    start.copy_inputs_from(plan.shared[t % 2]);
    for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
      if (k.slot(slot).role != Role::inplace) continue;
      for (std::size_t i = 0; i < k.slot(slot).count; ++i) {
        start.set(slot, i, bits::random_bits(k.slot(slot).type, rng, 0.1));
      }
    }
  }
  return plan;
}

// What the child leaves: per thread its sequential result and status, its
// first concurrent result, its number of calls and the sum of their
// digests, and the state the first call that broke a rule of the calling
// convention left; then the shared inputs as they were after.
class ThreadsMemory {
 public:
  explicit ThreadsMemory(const catalog::Kernel& k)
      : bytes_(std::max(frame_bytes(k), ThreadCaller::saved_bytes())),
        memory_(sizeof(Head) + (3 * kThreads + 2) * bytes_) {
    head_ = new (memory_.data()) Head;
  }
  struct Head {
    ChildNotes notes;
    std::uint64_t rounds[kThreads] = {}, sum[kThreads] = {};
    std::int32_t sequential_status[kThreads] = {};
    std::uint32_t broke[kThreads] =
        {};  // a call broke a rule of the calling convention: 1 its own, 2 the sequential one
    std::uint32_t done = 0;
    volatile std::uint32_t phase = 0;  // 0 before the calls, 1 sequential, 2 threads
  };
  Head& head() const { return *head_; }
  std::byte* want(int t) const { return area(t); }
  std::byte* first(int t) const { return area(kThreads + t); }
  std::byte* inputs_after(int i) const { return area(2 * kThreads + i); }
  std::byte* state(int t) const { return area(2 * kThreads + 2 + t); }

 private:
  std::byte* area(int n) const { return memory_.data() + sizeof(Head) + n * bytes_; }
  std::size_t bytes_;
  SharedMemory memory_;
  Head* head_;
};

// In the child, before the library is loaded: the threads that will call
// at once, each waiting (without a system call) for the word to go. Once
// going, each calls in a tight loop (restore its in-place buffers, call,
// add the digest of what it wrote) for a least number of rounds and a least
// number of processor cycles, so that the calls overlap, then says it is
// done and holds; the child never ends a thread. Each calls through the
// thunk, from a state of its own, and keeps what the first call that broke
// a rule of the calling convention left.
struct Callers {
  std::vector<host::Frame> got;
  std::vector<std::vector<void*>> args;
  std::vector<std::unique_ptr<ThreadCaller>> callers;
  std::vector<std::thread> threads;
  std::atomic<kernel_entry> entry{nullptr};
  std::atomic<int> woken{0}, awake{0}, going{0}, ready{0}, finished{0};
};

void start_callers(const catalog::Kernel& k, const ThreadsPlan& plan, const ThreadsMemory& m, Callers& c) {
  constexpr long kMinRounds = 100, kMaxRounds = 1000000;
  constexpr unsigned long long kMinCycles = 3'000'000;  // about a millisecond
  for (int t = 0; t < kThreads; ++t) {
    c.got.emplace_back(k);
    c.args.push_back(c.got.back().args());
    for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
      if (k.slot(slot).role == Role::input) c.args.back()[slot] = plan.shared[t % 2].data(slot);
    }
    prepare(c.got[t], plan.start[t], kKernelPrefill);
    c.callers.push_back(
        std::make_unique<ThreadCaller>(seed_of(k.name) ^ (0x7A00u + static_cast<unsigned>(t))));
  }
  try {
    for (int t = 0; t < kThreads; ++t) {
      c.threads.emplace_back([&, t] {
        host::Frame& o = c.got[t];
        c.ready.fetch_add(1);
        // Asleep while the library is loaded; awake, and out of every
        // system call, before the calls begin.
        while (c.woken.load() == 0)
          ::syscall(SYS_futex, &c.woken, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
        c.awake.fetch_add(1);
        while (c.going.load() == 0) asm volatile("pause");
        const kernel_entry entry = c.entry.load();
        const unsigned long long begin = __builtin_ia32_rdtsc();
        long r = 0;
        std::uint64_t sum = 0;
        for (; r < kMaxRounds && (r < kMinRounds || __builtin_ia32_rdtsc() - begin < kMinCycles); ++r) {
          for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
            if (k.slot(slot).role == Role::inplace) {
              std::memcpy(o.data(slot), plan.start[t].data(slot), k.slot(slot).bytes());
            }
          }
          ThreadCaller& caller = *c.callers[t];
          sum += digest(o, caller.call(entry, c.args[t].data()));
          if (r == 0) save_slots(o, m.first(t));
          if (m.head().broke[t] == 0 && !caller.kept()) {
            caller.save(m.state(t));
            m.head().broke[t] = 1;
          }
        }
        m.head().rounds[t] = static_cast<std::uint64_t>(r);
        m.head().sum[t] = sum;
        c.finished.fetch_add(1);
        for (;;) asm volatile("pause");
      });
    }
  } catch (const std::system_error& e) {
    throw SystemError(std::string("cannot start a thread: ") + e.what());
  }
  while (c.ready.load() < kThreads) asm volatile("pause");
}

// The parent's verdict on what the child left.
std::optional<std::string> judge_threads(const catalog::Kernel& k, const ThreadsPlan& plan,
                                         const ThreadsMemory& m, long& total) {
  host::Frame want(k), first(k), after(k);
  for (int t = 0; t < kThreads; ++t) {
    if (auto st = status_fault(m.head().sequential_status[t])) return "sequential call: " + *st;
    if (m.head().broke[t] != 0) {
      return (m.head().broke[t] == 2 ? "sequential call: " : "thread " + std::to_string(t) + ": ") +
             ThreadCaller::fault(m.state(t)).value_or("a call broke a rule of the calling convention");
    }
    restore_slots(want, m.want(t));
    restore_slots(first, m.first(t));
    const std::uint64_t rounds = m.head().rounds[t];
    total += static_cast<long>(rounds);
    if (rounds > 0 && m.head().sum[t] == rounds * digest(want, 0)) continue;
    const std::string head = "thread " + std::to_string(t) + " differs from the sequential call: ";
    if (auto d = first_difference(want, first, true)) return head + "call 0: " + *d;
    return head + "some of its " + std::to_string(rounds) + " calls gave other bits or a non-zero status";
  }
  for (int i = 0; i < 2; ++i) {
    restore_slots(after, m.inputs_after(i));
    if (auto d = first_difference(plan.shared[i], after, false)) return "a shared input was changed: " + *d;
  }
  return std::nullopt;
}

}  // namespace

Verdict check_threads(const Subject& subject) {
  const catalog::Kernel& k = subject.kernel;
  const ThreadsPlan plan = threads_plan(k);
  ThreadsMemory m(k);
  const ChildEnd end = run_sandboxed(
      [&]() -> int {
        static Callers callers;
        m.head().notes.set_step("starting 8 threads");
        start_callers(k, plan, m, callers);
        std::vector<host::Frame> want;
        std::vector<std::vector<void*>> want_args;
        for (int t = 0; t < kThreads; ++t) {
          prepare(want.emplace_back(k), plan.start[t], 0);
          want_args.push_back(want.back().args());
        }
        static ThreadCaller sequential(seed_of(k.name) ^ 0x7B00u);
        m.head().notes.set_step("loading " + k.library());
        const kernel_entry entry = load_sandboxed(subject.library, k, m.head().notes, [] {
          callers.woken.store(1);
          ::syscall(SYS_futex, &callers.woken, FUTEX_WAKE_PRIVATE, kThreads, nullptr, nullptr, 0);
          while (callers.awake.load() < kThreads) asm volatile("pause");
        });
        // No system call from here on, on any thread.
        m.head().phase = 1;
        for (int t = 0; t < kThreads; ++t) {
          m.head().sequential_status[t] = sequential.call(entry, want_args[t].data());
          if (m.head().broke[t] == 0 && !sequential.kept()) {
            sequential.save(m.state(t));
            m.head().broke[t] = 2;
          }
          save_slots(want[t], m.want(t));
        }
        m.head().phase = 2;
        callers.entry.store(entry);
        callers.going.store(1);
        while (callers.finished.load() < kThreads) asm volatile("pause");
        for (int i = 0; i < 2; ++i) save_slots(plan.shared[i], m.inputs_after(i));
        m.head().done = 1;
        finish(m.head().notes);
      },
      m.head().notes, subject.library.fd(), subject.limit);
  if (!end.clean() || m.head().done != 1) {
    ChildEnd e = end;
    if (m.head().phase != 0) e.step = m.head().phase == 1 ? "sequential calls" : "8 threads calling at once";
    if (e.how == ChildEnd::How::exited && e.status == kLoadFailed) e.step = end.step;
    return Verdict::fail(e.describe(subject.limit));
  }
  long total = 0;
  if (auto fault = judge_threads(k, plan, m, total)) return Verdict::fail(*fault);
  return Verdict::pass(std::to_string(total) +
                       " calls on 8 threads at once, on shared inputs, gave the sequential results");
}

Verdict check_alignment(const Subject& subject) {
  const catalog::Kernel& k = subject.kernel;
  const std::uint64_t seed = seed_of(k.name) ^ 0xA;
  std::size_t aligned = 0, unaligned = 0;

  // Each 16-byte aligned slot, moved to 4 mod 16, makes the kernel fault.
  for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
    if (!k.slot(slot).aligned) continue;
    ++aligned;
    CallBatch batch(k, 1);
    {
      const TimeLimit::Uncharged planning(subject.limit);
      host::Frame f(k);
      Rng rng(seed);
      fill_random(f, rng, 0.1);
      CallSetup setup;
      setup.places.resize(k.arity());
      setup.places[slot - 1] = SlotPlace{Place::between, 4};  // kBoundsBytes + 4: 4 mod 16
      batch.set(0, f, setup, rng);
    }
    const ChildEnd e = batch.run(subject.library, subject.limit);
    const std::string what = slot_text(k, slot) + " at an address 4 mod 16";
    if (batch.done() == 1) {
      return Verdict::fail(
          what + ": the call did not fault, so the slot is not read or written with aligned vector accesses");
    }
    const std::string end = e.describe(subject.limit);
    if (e.how != ChildEnd::How::signalled || (e.status != SIGSEGV && e.status != SIGBUS)) {
      return Verdict::fail(what + ": " + end);
    }
    if (e.page_fault) return Verdict::fail(what + ": a page fault, not an alignment fault (" + end + ")");
    if (!e.fault_in_kernel) return Verdict::fail(what + ": the fault was outside the kernel (" + end + ")");
  }

  // Every other slot works at any address, with the same results.
  for (std::size_t slot = 1; slot <= k.arity(); ++slot) unaligned += !k.slot(slot).aligned;
  if (auto fault = run_probes(subject, alignment_plan(k), seed ^ 0xB)) return Verdict::fail(*fault);
  return Verdict::pass(std::to_string(aligned) + " aligned slot(s) fault at 4 mod 16; " +
                       std::to_string(unaligned) +
                       " slot(s) without an alignment demand give the same results at any address");
}

}  // namespace kp::checker::detail
