// The checks that call a kernel: the calling contract, the floating-point
// environment, concurrent calls and alignment. Each plans its calls in the
// parent; sandboxed children make them and leave what the kernel did in
// shared memory; the parent judges it.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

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
#include "compare.h"
#include "host/host.h"

namespace kp::checker::detail {
namespace {

using catalog::Role;

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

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
        return std::string(s.name) + "[" + std::to_string(i) + "]: " + bits::describe(g, s.type) +
               ", not " + bits::describe(w, s.type);
      }
    }
  }
  return std::nullopt;
}

void protect_inputs(host::Frame& f, bool readonly) {
  for (std::size_t slot = 1; slot <= f.kernel().arity(); ++slot) {
    if (f.kernel().slot(slot).role == Role::input) f.buffer(slot).protect_readonly(readonly);
  }
}

std::optional<std::string> status_fault(kernel_status s) {
  if (s == 0) return std::nullopt;
  return "returned " + std::to_string(s) + ", not 0";
}

// A page that may not be read, written or executed, for the life of the child.
void* unmapped_page() {
  void* p = ::mmap(nullptr, page_size(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw host::Error("mmap failed");
  return p;
}

// Three pages, the outer two inaccessible: an argument array laid in the
// middle one either ending flush at the upper guard or with slot 0 in the
// lower guard. The middle page is read-only during the call, as the array
// is never written.
class GuardedArgs {
 public:
  GuardedArgs() {
    void* m = ::mmap(nullptr, 3 * page_size(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw host::Error("mmap failed");
    map_ = static_cast<std::byte*>(m);
  }
  ~GuardedArgs() { ::munmap(map_, 3 * page_size()); }
  GuardedArgs(const GuardedArgs&) = delete;
  GuardedArgs& operator=(const GuardedArgs&) = delete;

  enum class Edge { end_at_guard, slot0_in_guard };

  // Lays the array `a` out in the guarded page; the page is read-only after.
  void* const* place(const std::vector<void*>& a, Edge edge) {
    std::byte* page = map_ + page_size();
    ::mprotect(page, page_size(), PROT_READ | PROT_WRITE);
    void** array = edge == Edge::end_at_guard
                       ? reinterpret_cast<void**>(page + page_size()) - a.size()
                       : reinterpret_cast<void**>(page) - 1;
    // Slot 0 lies in the lower guard page in the second layout: never written.
    const std::size_t first = edge == Edge::end_at_guard ? 0 : 1;
    for (std::size_t i = first; i < a.size(); ++i) array[i] = a[i];
    ::mprotect(page, page_size(), PROT_READ);
    return array;
  }

 private:
  std::byte* map_ = nullptr;
};

constexpr std::uint32_t kOutputFills[] = {0x00000000u, 0xFFFFFFFFu, 0x7FC00000u, 0x7F800001u,
                                          0xFFA5A5A5u};
constexpr std::uint32_t kUniformInputs[] = {
    0x7FC00000u, 0xFFC12345u, 0x7F800001u, 0x7F800000u, 0xFF800000u,
    0x00000001u, 0x807FFFFFu, 0x80000000u, 0x7F7FFFFFu, 0xFF7FFFFFu};

// ---- calls planned and judged by the parent --------------------------------
//
// The calling, environment and alignment checks are probes: calls the parent
// plans (inputs, placement, context slot, prefill, floating-point state), a
// sandboxed child makes, leaving what each call left in shared memory, and
// the parent judges against its own copy of the plan.

// MXCSR: rounding control in bits 13-14, FTZ bit 15, DAZ bit 6, exception
// masks bits 7-12, status flags bits 0-5.
constexpr std::uint32_t kMasks = 0x1F80u, kFlags = 0x003Fu, kFtzDaz = 0x8040u;
// x87 control word: all exceptions masked (bit 6 always reads as set),
// rounding in bits 10-11, precision control in bits 8-9 (00 = single,
// 11 = extended, the default).
constexpr std::uint16_t kX87Masks = 0x007F, kX87Default = 0x037F;

struct FpState {
  std::uint32_t mxcsr;
  std::uint16_t x87;
};
constexpr FpState kDefaultFp{kMasks, kX87Default};

[[gnu::noinline]] FpState call_under(kernel_entry entry, void* const* args, FpState set,
                                     kernel_status& status) {
  FpState after{};
  asm volatile("fldcw %0" ::"m"(set.x87));
  asm volatile("ldmxcsr %0" ::"m"(set.mxcsr));
  status = entry(args);
  asm volatile("stmxcsr %0" : "=m"(after.mxcsr));
  asm volatile("fnstcw %0" : "=m"(after.x87));
  asm volatile("ldmxcsr %0" ::"m"(kDefaultFp.mxcsr));
  asm volatile("fldcw %0" ::"m"(kDefaultFp.x87));
  return after;
}

char hexdigit(unsigned v) { return "0123456789ABCDEF"[v & 15]; }
std::string hex4(std::uint32_t v) {
  return std::string("0x") + hexdigit(v >> 12) + hexdigit(v >> 8) + hexdigit(v >> 4) + hexdigit(v);
}

enum class Context { null, unmapped, slot0_unreadable, array_at_guard };
enum class Layout { page_start, flush_end, extra_bytes, offsets };
constexpr std::size_t kExtra = 64;  // bytes past each buffer with Layout::extra_bytes

// One planned call and what its result must satisfy.
struct Probe {
  std::string what;
  std::size_t inputs = 0;  // index into the plan's input frames
  std::uint32_t prefill = 0;
  Context context = Context::null;
  Layout layout = Layout::page_start;
  std::size_t offset_variant = 0;  // with Layout::offsets: 0, 1 or 2
  bool readonly_inputs = true;
  std::size_t unmapped_slot = 0;   // a slot pointing at an unmapped page
  FpState fp = kDefaultFp;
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

// Where a probe's result lies in shared memory.
struct ProbeMemory {
  std::size_t frame_bytes, record;
  ChildNotes* notes;
  volatile std::uint64_t* done;
  std::byte* base;
  std::byte* slots(std::size_t i) const { return base + i * record; }
  std::byte* tails(std::size_t i) const { return slots(i) + frame_bytes; }
  // Status, MXCSR and x87 control word, on a 4-byte boundary (a record's
  // slots may add up to an odd size; the record keeps 16 bytes for them).
  std::uint32_t* words(std::size_t i, std::size_t arity) const {
    const auto at = reinterpret_cast<std::uintptr_t>(tails(i) + arity * kExtra);
    return reinterpret_cast<std::uint32_t*>((at + 3) & ~std::uintptr_t{3});
  }
};

std::size_t frame_bytes(const catalog::Kernel& k) {
  std::size_t n = 0;
  for (std::size_t slot = 1; slot <= k.arity(); ++slot) n += k.slot(slot).bytes();
  return n;
}

host::Frame frame_for(const catalog::Kernel& k, const Probe& p) {
  if (p.layout == Layout::flush_end) return host::Frame(k, host::Placement{host::Placement::Flush::end});
  if (p.layout == Layout::extra_bytes) return host::Frame(k, {}, kExtra);
  host::Frame f(k);
  if (p.layout == Layout::offsets) {
    const std::size_t v = p.offset_variant;
    for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
      const catalog::Slot& s = k.slot(slot);
      const std::size_t offset = s.aligned ? 16 * (v + 1)
                                 : s.type == catalog::Type::boolean ? 1 + 6 * v
                                                                    : 4 * (v + 1);
      f.buffer(slot) = host::Buffer(s.bytes(), {host::Placement::Flush::start, offset});
    }
  }
  return f;
}

// In the child: makes probe i and leaves every slot, the bytes past each
// buffer, the status and the floating-point state in shared memory.
void make_probe(const catalog::Kernel& k, kernel_entry entry, const ProbePlan& plan, std::size_t i,
                GuardedArgs& guarded, void* unmapped, const ProbeMemory& m) {
  const Probe& p = plan.probes[i];
  host::Frame f = frame_for(k, p);
  prepare(f, plan.inputs[p.inputs], p.prefill);
  if (p.layout == Layout::extra_bytes) {
    for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
      std::memset(f.data(slot) + k.slot(slot).bytes(), 0x5A, kExtra);
    }
  }
  std::vector<void*> a = f.args();
  if (p.unmapped_slot != 0) a[p.unmapped_slot] = unmapped;
  if (p.context == Context::unmapped) a[0] = unmapped;
  void* const* args = p.context == Context::array_at_guard ? guarded.place(a, GuardedArgs::Edge::end_at_guard)
                      : p.context == Context::slot0_unreadable
                          ? guarded.place(a, GuardedArgs::Edge::slot0_in_guard)
                          : a.data();
  if (p.readonly_inputs) protect_inputs(f, true);
  kernel_status status = 0;
  const FpState after = call_under(entry, args, p.fp, status);
  protect_inputs(f, false);
  std::byte* to = m.slots(i);
  for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
    if (slot == p.unmapped_slot) continue;
    std::memcpy(to, f.data(slot), k.slot(slot).bytes());
    to += k.slot(slot).bytes();
    if (p.layout == Layout::extra_bytes) {
      std::memcpy(m.tails(i) + (slot - 1) * kExtra, f.data(slot) + k.slot(slot).bytes(), kExtra);
    }
  }
  std::uint32_t* w = m.words(i, k.arity());
  w[0] = static_cast<std::uint32_t>(status);
  w[1] = after.mxcsr;
  w[2] = after.x87;
}

// What the child left for probe i, in a frame of the kernel's.
struct ProbeResult {
  host::Frame slots;
  std::vector<std::byte> tails;
  kernel_status status;
  FpState fp;
};

ProbeResult result_of(const catalog::Kernel& k, const Probe& p, const ProbeMemory& m, std::size_t i) {
  ProbeResult r{host::Frame(k), {}, 0, {}};
  const std::byte* from = m.slots(i);
  for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
    if (slot == p.unmapped_slot) continue;
    std::memcpy(r.slots.data(slot), from, k.slot(slot).bytes());
    from += k.slot(slot).bytes();
  }
  r.tails.assign(m.tails(i), m.tails(i) + k.arity() * kExtra);
  const std::uint32_t* w = m.words(i, k.arity());
  r.status = static_cast<kernel_status>(w[0]);
  r.fp = FpState{w[1], static_cast<std::uint16_t>(w[2])};
  return r;
}

// The parent's verdict on one probe.
std::optional<std::string> judge_probe(const catalog::Kernel& k, const ProbePlan& plan, std::size_t i,
                                       const ProbeResult& r, const std::vector<ProbeResult>& earlier) {
  const Probe& p = plan.probes[i];
  if (auto st = status_fault(r.status)) return p.what + ": " + *st;
  if (p.same_as) {
    if (auto d = first_difference(earlier[*p.same_as].slots, r.slots, true)) return p.what + ": " + *d;
  }
  if (p.unmapped_slot == 0) {
    if (auto d = first_difference(plan.inputs[p.inputs], r.slots, false)) {
      return p.what + ": changed input " + *d;
    }
  }
  if (p.layout == Layout::extra_bytes) {
    for (std::size_t b = 0; b < r.tails.size(); ++b) {
      if (r.tails[b] != std::byte{0x5A}) {
        return p.what + ": " + slot_text(k, b / kExtra + 1) + ": byte " + std::to_string(b % kExtra) +
               " past the element count was changed";
      }
    }
  }
  if (p.word && r.slots.get(p.word->first, 0) != p.word->second) {
    const catalog::Type t = k.slot(p.word->first).type;
    return p.what + ": " + bits::describe(r.slots.get(p.word->first, 0), t) + ", not " + bits::describe(p.word->second, t);
  }
  const FpState want = p.fp;
  if ((r.fp.mxcsr & ~kFlags) != (want.mxcsr & ~kFlags)) {
    return p.what + ": MXCSR control bits are " + hex4(r.fp.mxcsr & ~kFlags) + " after the call";
  }
  if (p.judge_fp && (r.fp.mxcsr & want.mxcsr & kFlags) != (want.mxcsr & kFlags)) {
    return p.what + ": status flags " + hex4(r.fp.mxcsr & kFlags) + " after the call; raised flags were cleared";
  }
  if (r.fp.x87 != want.x87) return p.what + ": x87 control word is " + hex4(r.fp.x87) + " after the call";
  return std::nullopt;
}

// Makes the plan's probes in one sandboxed child and judges them here, in
// order: the first fault, or how the child ended, or nullopt.
std::optional<std::string> run_probes(const Subject& subject, const ProbePlan& plan) {
  const catalog::Kernel& k = subject.kernel;
  const std::size_t fb = frame_bytes(k);
  const std::size_t record = (fb + k.arity() * kExtra + 16 + 15) / 16 * 16;
  // The child's notes, the count of probes done (8-byte aligned), then the
  // probes' records on 16-byte boundaries.
  const std::size_t done_at = (sizeof(ChildNotes) + alignof(std::uint64_t) - 1) / alignof(std::uint64_t) *
                              alignof(std::uint64_t);
  const std::size_t head = (done_at + sizeof(std::uint64_t) + 15) / 16 * 16;
  SharedMemory memory(head + plan.probes.size() * record);
  ChildNotes* notes = new (memory.data()) ChildNotes;
  auto* done = new (memory.data() + done_at) std::uint64_t(0);
  const ProbeMemory m{fb, record, notes, done, memory.data() + head};
  const ChildEnd end = run_sandboxed(
      [&] {
        const kernel_entry entry = load_sandboxed(subject.library, k, *notes);
        GuardedArgs guarded;
        void* unmapped = unmapped_page();
        for (std::size_t i = 0; i < plan.probes.size(); ++i) {
          make_probe(k, entry, plan, i, guarded, unmapped, m);
          *m.done = i + 1;
        }
        return 0;
      },
      *notes, subject.library.fd(), subject.limit);
  const std::size_t made = std::min<std::size_t>(static_cast<std::size_t>(*done), plan.probes.size());
  std::vector<ProbeResult> results;
  for (std::size_t i = 0; i < made; ++i) {
    results.push_back(result_of(k, plan.probes[i], m, i));
    if (auto fault = judge_probe(k, plan, i, results.back(), results)) return fault;
  }
  if (end.clean() && made == plan.probes.size()) return std::nullopt;
  ChildEnd e = end;
  if (made < plan.probes.size() && e.step.empty()) e.step = plan.probes[made].what;
  if (made < plan.probes.size() && e.how == ChildEnd::How::exited && e.status != kLoadFailed) {
    e.step = "calling with " + plan.probes[made].what;
  }
  return e.describe(subject.limit);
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
  constexpr std::pair<std::uint32_t, std::uint32_t> kPairs[] = {
      {0x3F800000u, 0x40000000u}, {0x40000000u, 0x3F800000u}, {0x7FC00000u, 0x3F800000u},
      {0x80000000u, 0x00000000u}, {0xFF800000u, 0x7F800000u}};
  for (const auto& [a, b] : kPairs) {
    const bool less = bits::float_of(a) < bits::float_of(b);
    host::Frame f(k);
    f.set(sel->a, 0, a);
    f.set(sel->b, 0, b);
    f.set(sel->if_less, 0, 0x7F800001u);
    f.set(sel->if_not_less, 0, 0xFFBFFFFFu);
    Probe p;
    p.unmapped_slot = less ? sel->if_not_less : sel->if_less;
    p.what = "the input not chosen (" + slot_text(k, p.unmapped_slot) + ") at an unmapped page, a = " +
             bits::describe(a, k.slot(sel->a).type) + ", b = " + bits::describe(b, k.slot(sel->b).type);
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
      [](Probe& p) { p.readonly_inputs = false; p.same_as.reset(); });
  add("slot 0 pointing at unmapped memory, inputs read-only", 0, [](Probe& p) { p.context = Context::unmapped; });
  add("the argument array of exactly N + 1 entries ending at a guard page", 0,
      [](Probe& p) { p.context = Context::array_at_guard; });
  add("slot 0 itself in an inaccessible page", 0, [](Probe& p) { p.context = Context::slot0_unreadable; });
  for (std::uint32_t fill : kOutputFills) {
    char what[64];
    std::snprintf(what, sizeof what, "outputs prefilled with 0x%08X", fill);
    add(what, fill, [](Probe&) {});
  }
  add("every buffer ending flush at a guard page, inputs read-only", 0xFFFFFFFFu,
      [](Probe& p) { p.layout = Layout::flush_end; });
  add("buffers with 64 bytes past their element count", 0, [](Probe& p) { p.layout = Layout::extra_bytes; });
  for (std::uint32_t bits : kUniformInputs) {
    host::Frame special(k);
    for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
      if (k.slot(slot).read()) special.fill(slot, bits);
    }
    char what[64];
    std::snprintf(what, sizeof what, "every input element 0x%08X", bits);
    plan.inputs.push_back(std::move(special));
    add(what, 0xFFFFFFFFu, [&](Probe& p) { p.inputs = plan.inputs.size() - 1; p.same_as.reset(); });
  }
  for (int trial = 0; trial < 16; ++trial) {
    host::Frame special(k);
    fill_random(special, rng, trial % 2 ? 0.9 : 0.5);
    plan.inputs.push_back(std::move(special));
    add("random inputs, mostly special values, trial " + std::to_string(trial), 0xFFFFFFFFu,
        [&](Probe& p) { p.inputs = plan.inputs.size() - 1; p.same_as.reset(); });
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
          p.readonly_inputs = false;
          p.judge_fp = true;
          p.fp = FpState{kMasks | (mode << 13) | (ftz_daz ? kFtzDaz : 0u) | (raised ? kFlags : 0u),
                         static_cast<std::uint16_t>(kX87Masks | (mode << 10) | (ftz_daz ? 0x0000 : 0x0300))};
          p.what = std::string("rounding ") + kModes[mode] +
                   (ftz_daz ? ", FTZ and DAZ set" : ", FTZ and DAZ clear") +
                   (raised ? ", all six flags raised" : ", flags clear") + " (MXCSR " + hex4(p.fp.mxcsr) +
                   ", x87 control " + hex4(p.fp.x87) + ")";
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
  plain.readonly_inputs = false;
  plan.probes.push_back(plain);
  for (std::size_t v = 0; v < 3; ++v) {
    Probe p;
    p.layout = Layout::offsets;
    p.offset_variant = v;
    p.prefill = 0xFFFFFFFFu;
    p.readonly_inputs = false;
    p.same_as = 0;
    p.what = std::string("unaligned slots at ") +
             (v == 0 ? "4 mod 16 (bool 1)" : v == 1 ? "8 mod 16 (bool 7)" : "12 mod 16 (bool 13)") +
             ", aligned ones at " + std::to_string(16 * (v + 1)) + " past a page start";
    plan.probes.push_back(std::move(p));
  }
  return plan;
}

}  // namespace

Verdict check_calling(const Subject& subject) {
  if (auto fault = run_probes(subject, calling_plan(subject.kernel))) return Verdict::fail(*fault);
  return Verdict::pass("same bits for every context, array edge, placement and prefill; inputs untouched; status 0");
}

Verdict check_environment(const Subject& subject) {
  const ProbePlan plan = environment_plan(subject.kernel);
  if (auto fault = run_probes(subject, plan)) return Verdict::fail(*fault);
  return Verdict::pass(std::to_string(plan.probes.size()) +
                       " calls under every rounding mode, FTZ/DAZ on and off: control kept, flags kept");
}

namespace {

constexpr int kThreads = 8;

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
// digests; then the shared inputs as they were after.
class ThreadsMemory {
 public:
  explicit ThreadsMemory(const catalog::Kernel& k)
      : bytes_(frame_bytes(k)),
        memory_(sizeof(Head) + (2 * kThreads + 2) * bytes_) {
    head_ = new (memory_.data()) Head;
  }
  struct Head {
    ChildNotes notes;
    std::uint64_t rounds[kThreads] = {}, sum[kThreads] = {};
    std::int32_t sequential_status[kThreads] = {};
    std::uint32_t done = 0;
  };
  Head& head() const { return *head_; }
  std::byte* want(int t) const { return area(t); }
  std::byte* first(int t) const { return area(kThreads + t); }
  std::byte* inputs_after(int i) const { return area(2 * kThreads + i); }

 private:
  std::byte* area(int n) const { return memory_.data() + sizeof(Head) + n * bytes_; }
  std::size_t bytes_;
  SharedMemory memory_;
  Head* head_;
};

// In the child: each thread calls in a tight loop (restore its in-place
// buffers, call, add the digest of what it wrote) for a least number of
// rounds and a least time, so that the calls overlap.
void call_concurrently(const catalog::Kernel& k, kernel_entry entry, const ThreadsPlan& plan,
                       const ThreadsMemory& m) {
  constexpr long kMinRounds = 100, kMaxRounds = 1000000;
  constexpr auto kMinTime = std::chrono::milliseconds(20);
  std::vector<host::Frame> got;
  std::vector<std::vector<void*>> args;
  for (int t = 0; t < kThreads; ++t) {
    got.emplace_back(k);
    args.push_back(got.back().args());
    for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
      if (k.slot(slot).role == Role::input) args.back()[slot] = plan.shared[t % 2].data(slot);
    }
  }
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  std::string no_thread;
  try {
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        host::Frame& o = got[t];
        prepare(o, plan.start[t], kKernelPrefill);
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        const auto begin = std::chrono::steady_clock::now();
        long r = 0;
        std::uint64_t sum = 0;
        for (; r < kMaxRounds && (r < kMinRounds || std::chrono::steady_clock::now() - begin < kMinTime); ++r) {
          for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
            if (k.slot(slot).role == Role::inplace) {
              std::memcpy(o.data(slot), plan.start[t].data(slot), k.slot(slot).bytes());
            }
          }
          sum += digest(o, entry(args[t].data()));
          if (r == 0) save_slots(o, m.first(t));
        }
        m.head().rounds[t] = static_cast<std::uint64_t>(r);
        m.head().sum[t] = sum;
      });
    }
  } catch (const std::system_error& e) {
    // Let the threads started go, join them, and stop as kpack's failure.
    no_thread = e.what();
    ready.store(kThreads);
  }
  for (std::thread& th : threads) th.join();
  if (!no_thread.empty()) throw SystemError("cannot start a thread: " + no_thread);
}

// The parent's verdict on what the child left.
std::optional<std::string> judge_threads(const catalog::Kernel& k, const ThreadsPlan& plan,
                                         const ThreadsMemory& m, long& total) {
  host::Frame want(k), first(k), after(k);
  for (int t = 0; t < kThreads; ++t) {
    if (auto st = status_fault(m.head().sequential_status[t])) return "sequential call: " + *st;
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
      [&] {
        const kernel_entry entry = load_sandboxed(subject.library, k, m.head().notes);
        m.head().notes.set_step("sequential calls");
        for (int t = 0; t < kThreads; ++t) {
          host::Frame want(k);
          prepare(want, plan.start[t], 0);
          m.head().sequential_status[t] = want.call(entry);
          save_slots(want, m.want(t));
        }
        m.head().notes.set_step("8 threads calling at once");
        call_concurrently(k, entry, plan, m);
        for (int i = 0; i < 2; ++i) save_slots(plan.shared[i], m.inputs_after(i));
        m.head().done = 1;
        return 0;
      },
      m.head().notes, subject.library.fd(), subject.limit);
  if (!end.clean() || m.head().done != 1) return Verdict::fail(end.describe(subject.limit));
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
    const ChildResult r = run_in_child(
        [&] {
          const kernel_entry entry = load_in_child(subject);
          host::Frame f(k);
          f.buffer(slot) = host::Buffer(k.slot(slot).bytes(), {host::Placement::Flush::start, 4});
          Rng rng(seed);
          fill_random(f, rng, 0.1);
          step("calling with " + slot_text(k, slot) + " at 4 mod 16");
          f.call(entry);
          return Verdict::pass("");
        },
        subject);
    const std::string what = slot_text(k, slot) + " at an address 4 mod 16";
    if (r.fault) return Verdict::fail(what + ": " + *r.fault);
    if (r.returned) {
      return Verdict::fail(what + ": the call did not fault, so the slot is not read or written with aligned vector accesses");
    }
    const std::string end = r.describe_end(subject.limit);
    if (r.end.how != ChildEnd::How::signalled || (r.end.status != SIGSEGV && r.end.status != SIGBUS)) {
      return Verdict::fail(what + ": " + end);
    }
    if (r.end.page_fault) return Verdict::fail(what + ": a page fault, not an alignment fault (" + end + ")");
    if (!r.end.fault_in_kernel) return Verdict::fail(what + ": the fault was outside the kernel (" + end + ")");
  }

  // Every other slot works at any address, with the same results.
  for (std::size_t slot = 1; slot <= k.arity(); ++slot) unaligned += !k.slot(slot).aligned;
  if (auto fault = run_probes(subject, alignment_plan(k))) return Verdict::fail(*fault);
  return Verdict::pass(std::to_string(aligned) + " aligned slot(s) fault at 4 mod 16; " +
                       std::to_string(unaligned) +
                       " slot(s) without an alignment demand give the same results at any address");
}

}  // namespace kp::checker::detail
