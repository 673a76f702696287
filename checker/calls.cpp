// The checks that call a kernel: the calling contract, the floating-point
// environment, concurrent calls and alignment. Each runs in a child process
// (run_in_child), so a fault is a failed check.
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
        return std::string(s.name) + "[" + std::to_string(i) + "]: " + describe(g, s.type) +
               ", not " + describe(w, s.type);
      }
    }
  }
  return std::nullopt;
}

// Inputs and in-place buffers from `inputs`, outputs prefilled with `fill`.
void prepare(host::Frame& f, const host::Frame& inputs, std::uint32_t fill) {
  f.copy_inputs_from(inputs);
  for (std::size_t slot = 1; slot <= f.kernel().arity(); ++slot) {
    if (f.kernel().slot(slot).role == Role::output) f.fill(slot, fill);
  }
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

  kernel_status call(kernel_entry entry, const host::Frame& f, Edge edge) {
    std::byte* page = map_ + page_size();
    ::mprotect(page, page_size(), PROT_READ | PROT_WRITE);
    const std::vector<void*> a = f.args(nullptr);
    void** array = edge == Edge::end_at_guard
                       ? reinterpret_cast<void**>(page + page_size()) - a.size()
                       : reinterpret_cast<void**>(page) - 1;
    // Slot 0 lies in the lower guard page in the second layout: never written.
    const std::size_t first = edge == Edge::end_at_guard ? 0 : 1;
    for (std::size_t i = first; i < a.size(); ++i) array[i] = a[i];
    ::mprotect(page, page_size(), PROT_READ);
    return entry(array);
  }

 private:
  std::byte* map_ = nullptr;
};

constexpr std::uint32_t kOutputFills[] = {0x00000000u, 0xFFFFFFFFu, 0x7FC00000u, 0x7F800001u,
                                          0xFFA5A5A5u};
constexpr std::uint32_t kUniformInputs[] = {
    0x7FC00000u, 0xFFC12345u, 0x7F800001u, 0x7F800000u, 0xFF800000u,
    0x00000001u, 0x807FFFFFu, 0x80000000u, 0x7F7FFFFFu, 0xFF7FFFFFu};

// A kernel that selects one of two inputs by comparing two others reads
// only the one it selects: the other slot points at an unmapped page.
struct Selector {
  std::string_view kernel;
  std::size_t a, b, if_less, if_not_less, out;  // chooses if_less when a < b
};
constexpr Selector kSelectors[] = {{"pick_1", 1, 2, 3, 4, 5}};

std::optional<std::string> unchosen_input_unread(const catalog::Kernel& k, kernel_entry entry,
                                                 void* unmapped) {
  const Selector* sel = nullptr;
  for (const Selector& s : kSelectors) sel = s.kernel == k.name ? &s : sel;
  if (sel == nullptr) return std::nullopt;
  struct Pair {
    std::uint32_t a, b;
  };
  constexpr Pair kPairs[] = {{0x3F800000u, 0x40000000u}, {0x40000000u, 0x3F800000u},
                             {0x7FC00000u, 0x3F800000u}, {0x80000000u, 0x00000000u},
                             {0xFF800000u, 0x7F800000u}};
  for (const Pair& p : kPairs) {
    const bool less = float_of(p.a) < float_of(p.b);
    const std::string what = "the input not chosen (" + slot_text(k, less ? sel->if_not_less : sel->if_less) +
                             ") at an unmapped page, a = " + describe(p.a, k.slot(sel->a).type) +
                             ", b = " + describe(p.b, k.slot(sel->b).type);
    step(what);
    host::Frame f(k);
    f.set(sel->a, 0, p.a);
    f.set(sel->b, 0, p.b);
    f.set(sel->if_less, 0, 0x7F800001u);
    f.set(sel->if_not_less, 0, 0xFFBFFFFFu);
    std::vector<void*> args = f.args();
    args[less ? sel->if_not_less : sel->if_less] = unmapped;
    if (auto st = status_fault(entry(args.data()))) return what + ": " + *st;
    const std::uint32_t want = less ? 0x7F800001u : 0xFFBFFFFFu;
    if (f.get(sel->out, 0) != want) {
      return what + ": " + describe(f.get(sel->out, 0), k.slot(sel->out).type) + ", not " +
             describe(want, k.slot(sel->out).type);
    }
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The calling check's fixture: random inputs, and the result of the plain
// call that every variant must give bit for bit.
class CallingVariants {
 public:
  CallingVariants(const catalog::Kernel& k, kernel_entry entry, Rng& rng)
      : k_(k), entry_(entry), inputs_(k), want_(k) {
    fill_random(inputs_, rng, 0.25);
  }

  std::optional<std::string> plain() {
    step("calling with slot 0 null, buffers at page starts, outputs zeroed");
    prepare(want_, inputs_, 0);
    return status_fault(want_.call(entry_, nullptr));
  }

  // Prepares f (outputs prefilled with `fill`, inputs read-only), calls, and
  // compares with the plain call.
  std::optional<std::string> run(host::Frame& f, const std::string& what, std::uint32_t fill,
                                 const std::function<kernel_status()>& call) {
    step(what);
    prepare(f, inputs_, fill);
    protect_inputs(f, true);
    const kernel_status s = call();
    protect_inputs(f, false);
    if (auto st = status_fault(s)) return what + ": " + *st;
    if (auto d = first_difference(want_, f, true)) return what + ": " + *d;
    if (auto d = first_difference(inputs_, f, false)) return what + ": changed input " + *d;
    return std::nullopt;
  }

  // Slot 0 unmapped or unreadable, the argument array flush at a guard page,
  // outputs prefilled with every garbage pattern.
  std::optional<std::string> contexts_and_prefills(void* unmapped) {
    host::Frame f(k_);
    const kernel_entry entry = entry_;
    if (auto d = run(f, "slot 0 pointing at unmapped memory, inputs read-only", 0,
                     [&] { return f.call(entry, unmapped); })) {
      return d;
    }
    GuardedArgs guarded;
    if (auto d = run(f, "the argument array of exactly N + 1 entries ending at a guard page", 0,
                     [&] { return guarded.call(entry, f, GuardedArgs::Edge::end_at_guard); })) {
      return d;
    }
    if (auto d = run(f, "slot 0 itself in an inaccessible page", 0,
                     [&] { return guarded.call(entry, f, GuardedArgs::Edge::slot0_in_guard); })) {
      return d;
    }
    for (std::uint32_t fill : kOutputFills) {
      char what[64];
      std::snprintf(what, sizeof what, "outputs prefilled with 0x%08X", fill);
      if (auto d = run(f, what, fill, [&] { return f.call(entry, nullptr); })) return d;
    }
    return std::nullopt;
  }

  // Buffers ending flush at a guard page; bytes past each buffer's element
  // count neither read nor written.
  std::optional<std::string> placements() {
    const kernel_entry entry = entry_;
    {
      host::Frame f(k_, host::Placement{host::Placement::Flush::end});
      if (auto d = run(f, "every buffer ending flush at a guard page, inputs read-only", 0xFFFFFFFFu,
                       [&] { return f.call(entry, nullptr); })) {
        return d;
      }
    }
    constexpr std::size_t kExtra = 64;
    host::Frame f(k_, {}, kExtra);
    for (std::size_t slot = 1; slot <= k_.arity(); ++slot) {
      std::memset(f.data(slot) + k_.slot(slot).bytes(), 0x5A, kExtra);
    }
    if (auto d = run(f, "buffers with 64 bytes past their element count", 0,
                     [&] { return f.call(entry, nullptr); })) {
      return d;
    }
    for (std::size_t slot = 1; slot <= k_.arity(); ++slot) {
      const std::byte* tail = f.data(slot) + k_.slot(slot).bytes();
      for (std::size_t i = 0; i < kExtra; ++i) {
        if (tail[i] != std::byte{0x5A}) {
          return slot_text(k_, slot) + ": byte " + std::to_string(i) + " past the element count was changed";
        }
      }
    }
    return std::nullopt;
  }

 private:
  const catalog::Kernel& k_;
  kernel_entry entry_;
  host::Frame inputs_, want_;
};

// The status is 0 whatever the inputs hold; inputs stay unchanged.
std::optional<std::string> status_zero_on_special_inputs(const catalog::Kernel& k, kernel_entry entry,
                                                         Rng& rng) {
  host::Frame special(k), f(k);
  auto returns_zero = [&](const std::string& what) -> std::optional<std::string> {
    step(what);
    prepare(f, special, 0xFFFFFFFFu);
    protect_inputs(f, true);
    const kernel_status s = f.call(entry, nullptr);
    protect_inputs(f, false);
    if (auto st = status_fault(s)) return what + ": " + *st;
    if (auto d = first_difference(special, f, false)) return what + ": changed input " + *d;
    return std::nullopt;
  };
  for (std::uint32_t bits : kUniformInputs) {
    for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
      if (k.slot(slot).read()) special.fill(slot, bits);
    }
    char what[64];
    std::snprintf(what, sizeof what, "every input element 0x%08X", bits);
    if (auto d = returns_zero(what)) return d;
  }
  for (int trial = 0; trial < 16; ++trial) {
    fill_random(special, rng, trial % 2 ? 0.9 : 0.5);
    if (auto d = returns_zero("random inputs, mostly special values, trial " + std::to_string(trial))) {
      return d;
    }
  }
  return std::nullopt;
}

}  // namespace

Verdict check_calling(const Subject& subject) {
  const catalog::Kernel& k = subject.kernel;
  const kernel_entry entry = load_in_child(subject);
  Rng rng(seed_of(k.name));
  CallingVariants variants(k, entry, rng);
  void* unmapped = unmapped_page();
  std::optional<std::string> fault = variants.plain();
  if (!fault) fault = variants.contexts_and_prefills(unmapped);
  if (!fault) fault = variants.placements();
  if (!fault) fault = status_zero_on_special_inputs(k, entry, rng);
  if (!fault) fault = unchosen_input_unread(k, entry, unmapped);
  if (fault) return Verdict::fail(*fault);
  return Verdict::pass("same bits for every context, array edge, placement and prefill; inputs untouched; status 0");
}

namespace {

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

[[gnu::noinline]] FpState call_under(kernel_entry entry, void* const* args, FpState set,
                                     kernel_status& status) {
  FpState after{};
  asm volatile("fldcw %0" ::"m"(set.x87));
  asm volatile("ldmxcsr %0" ::"m"(set.mxcsr));
  status = entry(args);
  asm volatile("stmxcsr %0" : "=m"(after.mxcsr));
  asm volatile("fnstcw %0" : "=m"(after.x87));
  const FpState normal{kMasks, kX87Default};
  asm volatile("ldmxcsr %0" ::"m"(normal.mxcsr));
  asm volatile("fldcw %0" ::"m"(normal.x87));
  return after;
}

char hexdigit(unsigned v) { return "0123456789ABCDEF"[v & 15]; }
std::string hex4(std::uint32_t v) {
  return std::string("0x") + hexdigit(v >> 12) + hexdigit(v >> 8) + hexdigit(v >> 4) + hexdigit(v);
}

}  // namespace

Verdict check_environment(const Subject& subject) {
  static constexpr const char* kModes[] = {"to nearest", "down", "up", "toward zero"};
  const catalog::Kernel& k = subject.kernel;
  const kernel_entry entry = load_in_child(subject);
  Rng rng(seed_of(k.name) ^ 0xE);
  host::Frame inputs(k), f(k);
  int calls = 0;
  for (int trial = 0; trial < 2; ++trial) {
    // Ordinary values and, on the second pass, mostly special ones, so that
    // the kernel's arithmetic raises flags of its own.
    fill_random(inputs, rng, trial == 0 ? 0.1 : 0.7);
    for (std::uint32_t mode = 0; mode < 4; ++mode) {
      for (bool ftz_daz : {false, true}) {
        for (bool raised : {false, true}) {
          const FpState set{kMasks | (mode << 13) | (ftz_daz ? kFtzDaz : 0u) | (raised ? kFlags : 0u),
                            static_cast<std::uint16_t>(kX87Masks | (mode << 10) |
                                                       (ftz_daz ? 0x0000 : 0x0300))};
          const std::string what = std::string("rounding ") + kModes[mode] +
                                   (ftz_daz ? ", FTZ and DAZ set" : ", FTZ and DAZ clear") +
                                   (raised ? ", all six flags raised" : ", flags clear") +
                                   " (MXCSR " + hex4(set.mxcsr) + ", x87 control " + hex4(set.x87) + ")";
          step(what);
          prepare(f, inputs, 0);
          const std::vector<void*> a = f.args();
          kernel_status status = 0;
          const FpState after = call_under(entry, a.data(), set, status);
          ++calls;
          if (auto st = status_fault(status)) return Verdict::fail(what + ": " + *st);
          if ((after.mxcsr & ~kFlags) != (set.mxcsr & ~kFlags)) {
            return Verdict::fail(what + ": MXCSR control bits are " + hex4(after.mxcsr & ~kFlags) +
                                 " after the call");
          }
          if ((after.mxcsr & set.mxcsr & kFlags) != (set.mxcsr & kFlags)) {
            return Verdict::fail(what + ": status flags " + hex4(after.mxcsr & kFlags) +
                                 " after the call; raised flags were cleared");
          }
          if (after.x87 != set.x87) {
            return Verdict::fail(what + ": x87 control word is " + hex4(after.x87) + " after the call");
          }
        }
      }
    }
  }
  return Verdict::pass(std::to_string(calls) +
                       " calls under every rounding mode, FTZ/DAZ on and off: control kept, flags kept");
}

namespace {

constexpr int kThreads = 8;

// One thread's inputs, the sequential result and its own outputs.
struct Own {
  host::Frame start, want, got;
  std::vector<void*> args;
  std::string fault;
};

// Each thread calls in a tight loop: restore its in-place buffers, call,
// compare its written bytes with the sequential result. It goes on for a
// least number of rounds and a least time, so that the calls overlap.
// Returns the number of calls made in all.
long call_concurrently(const catalog::Kernel& k, kernel_entry entry,
                       std::vector<std::unique_ptr<Own>>& own) {
  constexpr long kMinRounds = 100, kMaxRounds = 1000000;
  constexpr auto kMinTime = std::chrono::milliseconds(20);
  struct Written {
    std::size_t slot;
    std::size_t bytes;
  };
  std::vector<Written> written;
  for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
    if (k.slot(slot).written()) written.push_back({slot, k.slot(slot).bytes()});
  }
  step("8 threads calling at once");
  std::atomic<int> ready{0};
  std::atomic<long> total{0};
  std::vector<std::thread> threads;
  std::string no_thread;
  try {
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Own& o = *own[t];
        prepare(o.got, o.start, 0xFFFFFFFFu);
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        const auto begin = std::chrono::steady_clock::now();
        long r = 0;
        for (; o.fault.empty() && r < kMaxRounds &&
               (r < kMinRounds || std::chrono::steady_clock::now() - begin < kMinTime);
             ++r) {
          for (const Written& w : written) {
            if (k.slot(w.slot).role == Role::inplace) std::memcpy(o.got.data(w.slot), o.start.data(w.slot), w.bytes);
          }
          if (entry(o.args.data()) != 0) {
            o.fault = "returned non-zero";
            break;
          }
          for (const Written& w : written) {
            if (std::memcmp(o.got.data(w.slot), o.want.data(w.slot), w.bytes) != 0) {
              o.fault = "call " + std::to_string(r) + ": " + first_difference(o.want, o.got, true).value_or("?");
              break;
            }
          }
        }
        total.fetch_add(r);
      });
    }
  } catch (const std::system_error& e) {
    // Let the threads started go, join them, and stop as kpack's failure.
    no_thread = e.what();
    ready.store(kThreads);
  }
  for (std::thread& th : threads) th.join();
  if (!no_thread.empty()) throw SystemError("cannot start a thread: " + no_thread);
  return total.load();
}

}  // namespace

Verdict check_threads(const Subject& subject) {
  const catalog::Kernel& k = subject.kernel;
  const kernel_entry entry = load_in_child(subject);
  Rng rng(seed_of(k.name) ^ 0x7);

  // Two sets of inputs, each shared by four threads, so that a kernel with
  // hidden shared state mixes up the two halves' results.
  step("sequential calls");
  std::vector<host::Frame> shared;
  for (int i = 0; i < 2; ++i) {
    shared.emplace_back(k);
    fill_random(shared.back(), rng, 0.1);
  }
  std::vector<std::unique_ptr<Own>> own;
  for (int t = 0; t < kThreads; ++t) {
    auto o = std::make_unique<Own>(Own{host::Frame(k), host::Frame(k), host::Frame(k), {}, {}});
    o->start.copy_inputs_from(shared[t % 2]);
    // In-place buffers start from contents of each thread's own.
    for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
      if (k.slot(slot).role != Role::inplace) continue;
      for (std::size_t i = 0; i < k.slot(slot).count; ++i) {
        o->start.set(slot, i, random_bits(k.slot(slot).type, rng, 0.1));
      }
    }
    prepare(o->want, o->start, 0);
    if (auto st = status_fault(o->want.call(entry))) return Verdict::fail("sequential call: " + *st);
    o->args = o->got.args();
    for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
      if (k.slot(slot).role == Role::input) o->args[slot] = shared[t % 2].data(slot);
    }
    own.push_back(std::move(o));
  }

  const long total = call_concurrently(k, entry, own);
  for (int t = 0; t < kThreads; ++t) {
    if (!own[t]->fault.empty()) {
      return Verdict::fail("thread " + std::to_string(t) + " differs from the sequential call: " + own[t]->fault);
    }
  }
  for (int i = 0; i < 2; ++i) {
    for (int t = i; t < kThreads; t += 2) {
      if (auto d = first_difference(own[t]->start, shared[i], false)) {
        return Verdict::fail("a shared input was changed: " + *d);
      }
    }
  }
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
    step(slot_text(k, slot) + " at 4 mod 16");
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

  // Every other slot works at any address (bool slots at odd ones) and the
  // results do not move; aligned slots at any multiple of 16.
  for (std::size_t slot = 1; slot <= k.arity(); ++slot) unaligned += !k.slot(slot).aligned;
  const ChildResult r = run_in_child(
      [&]() -> Verdict {
        const kernel_entry entry = load_in_child(subject);
        Rng rng(seed);
        host::Frame inputs(k), want(k);
        fill_random(inputs, rng, 0.2);
        prepare(want, inputs, 0);
        step("calling with every buffer at a page start");
        if (auto st = status_fault(want.call(entry))) return Verdict::fail(*st);
        for (std::size_t v = 0; v < 3; ++v) {
          host::Frame f(k);
          for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
            const catalog::Slot& s = k.slot(slot);
            const std::size_t offset = s.aligned ? 16 * (v + 1)
                                       : s.type == catalog::Type::boolean ? 1 + 6 * v
                                                                          : 4 * (v + 1);
            f.buffer(slot) = host::Buffer(s.bytes(), {host::Placement::Flush::start, offset});
          }
          const std::string what = std::string("unaligned slots at ") +
                                   (v == 0 ? "4 mod 16 (bool 1)" : v == 1 ? "8 mod 16 (bool 7)" : "12 mod 16 (bool 13)") +
                                   ", aligned ones at " + std::to_string(16 * (v + 1)) + " past a page start";
          step(what);
          prepare(f, inputs, 0xFFFFFFFFu);
          if (auto st = status_fault(f.call(entry))) return Verdict::fail(what + ": " + *st);
          if (auto d = first_difference(want, f, true)) return Verdict::fail(what + ": " + *d);
        }
        return Verdict::pass("");
      },
      subject);
  if (!r.returned) return Verdict::fail(r.describe_end(subject.limit));
  if (r.fault) return Verdict::fail(*r.fault);
  return Verdict::pass(std::to_string(aligned) + " aligned slot(s) fault at 4 mod 16; " +
                       std::to_string(unaligned) +
                       " slot(s) without an alignment demand give the same results at any address");
}

}  // namespace kp::checker::detail
