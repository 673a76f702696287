#include "batch.h"

#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/rseq.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <new>
#include <numeric>
#include <stdexcept>

#include "call_state.h"
#include "text/text.h"

// The thunk of call.S.
extern "C" kernel_status kp_checked_call(kernel_entry entry, void* const* args, void* state);
extern "C" kernel_status kp_checked_call_threaded(kernel_entry entry, void* const* args, void* state);

namespace kp::checker {

namespace {

std::size_t page_size() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}
// Smallest multiple of `to` not below n: 130 to 16 gives 144, and 144 stays 144. `to` must not be
// zero.
std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// The state kp_checked_call sets and saves, at the offsets call_state.h
// gives the assembly.
struct alignas(64) CallState {
  std::uint64_t stack_top;
  std::uint64_t callee_in[6];   // rbx rbp r12 r13 r14 r15
  std::uint64_t scratch_in[7];  // rcx rdx rsi r8 r9 r10 r11
  std::uint32_t mxcsr_in;
  std::uint16_t fcw_in;
  std::uint8_t fsgsbase, pad0;
  std::uint64_t host_rsp;
  alignas(16) std::uint64_t xmm_in[32];
  std::uint64_t callee_out[6];
  std::uint64_t rsp_out, rflags_in, rflags_out;
  std::uint16_t sel_in[6], sel_out[6];  // cs ss ds es fs gs
  std::uint64_t base_in[2], base_out[2];
  std::int32_t status;
  std::uint32_t host_mxcsr, host_fcw, pad1;
  alignas(16) std::uint8_t fxsave[512];
  std::uint64_t base_call[2];
  std::uint64_t flags_call, rax_in;
};
static_assert(offsetof(CallState, callee_in) == KP_CS_CALLEE_IN);
static_assert(offsetof(CallState, scratch_in) == KP_CS_SCRATCH_IN);
static_assert(offsetof(CallState, mxcsr_in) == KP_CS_MXCSR_IN);
static_assert(offsetof(CallState, fcw_in) == KP_CS_FCW_IN);
static_assert(offsetof(CallState, fsgsbase) == KP_CS_FSGSBASE);
static_assert(offsetof(CallState, host_rsp) == KP_CS_HOST_RSP);
static_assert(offsetof(CallState, xmm_in) == KP_CS_XMM_IN);
static_assert(offsetof(CallState, callee_out) == KP_CS_CALLEE_OUT);
static_assert(offsetof(CallState, rsp_out) == KP_CS_RSP_OUT);
static_assert(offsetof(CallState, rflags_in) == KP_CS_RFLAGS_IN);
static_assert(offsetof(CallState, rflags_out) == KP_CS_RFLAGS_OUT);
static_assert(offsetof(CallState, sel_in) == KP_CS_SEL_IN);
static_assert(offsetof(CallState, sel_out) == KP_CS_SEL_OUT);
static_assert(offsetof(CallState, base_in) == KP_CS_BASE_IN);
static_assert(offsetof(CallState, base_out) == KP_CS_BASE_OUT);
static_assert(offsetof(CallState, status) == KP_CS_STATUS);
static_assert(offsetof(CallState, host_mxcsr) == KP_CS_HOST_MXCSR);
static_assert(offsetof(CallState, host_fcw) == KP_CS_HOST_FCW);
static_assert(offsetof(CallState, fxsave) == KP_CS_FXSAVE);
static_assert(offsetof(CallState, base_call) == KP_CS_BASE_CALL);
static_assert(offsetof(CallState, flags_call) == KP_CS_FLAGS_CALL);
static_assert(offsetof(CallState, rax_in) == KP_CS_RAX_IN);
static_assert(sizeof(CallState) <= KP_CS_BYTES + 64);

// The drawn bytes: word n of a stream, the same in parent and child.
std::uint64_t drawn(std::uint64_t seed, std::uint64_t n) {
  std::uint64_t z = seed + (n + 1) * 0x9E3779B97F4A7C15u;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}
// The streams of one call's seed, and of a batch's.
enum Stream : std::uint64_t {
  kRegion = 0,
  kStack = 1ull << 40,
  kRegisters = 2ull << 40,
  kPool = 3ull << 40,
  kDrop = 4ull << 40
};

// How far below the stack's top a call's stack pointer starts: a drawn
// multiple of 16 under a page, so that its offset in its page is no pattern.
std::size_t stack_drop(std::uint64_t seed, std::size_t page) {
  return 16 * (drawn(seed, kDrop) % (page / 16));
}
// The stack's pages below its top: the most a call may use below its own
// top, which lies up to a page lower.
std::size_t stack_below(std::size_t page) { return KERNELPACK_STACK_BYTES + page; }

void fill(std::byte* to, std::size_t bytes, std::uint64_t seed, std::uint64_t first) {
  for (std::size_t j = 0; j < bytes / 8; ++j) {
    const std::uint64_t w = drawn(seed, first + j);
    std::memcpy(to + 8 * j, &w, 8);
  }
}

// The pages of a call's region are drawn from a pool of drawn pages, itself
// drawn anew for each batch: each page of each call a pool page of its own
// drawing, turned by a drawn number of words and masked by a drawn word.
// Every byte differs from call to call and from batch to batch as a fresh
// drawing does, at the cost of a copy.
constexpr std::size_t kPoolPages = 16;

void draw_pool(std::vector<std::byte>& pool, std::size_t page, std::uint64_t seed) {
  pool.resize(kPoolPages * page);
  fill(pool.data(), pool.size(), seed, kPool);
}

void masked_copy(std::byte* to, const std::byte* from, std::size_t bytes, std::uint64_t mask) {
  for (std::size_t j = 0; j < bytes; j += 8) {
    std::uint64_t w;
    std::memcpy(&w, from + j, 8);
    w ^= mask;
    std::memcpy(to + j, &w, 8);
  }
}

// Page `p` of a call's region as drawn from `seed`.
void fill_page(std::byte* to, const std::byte* pool, std::size_t page, std::uint64_t seed, std::size_t p) {
  const std::uint64_t pick = drawn(seed, kRegion + 2 * p), mask = drawn(seed, kRegion + 2 * p + 1);
  const std::byte* from = pool + (pick % kPoolPages) * page;
  const std::size_t turn = (pick >> 32) % (page / 8) * 8;
  masked_copy(to, from + turn, page - turn, mask);
  masked_copy(to + page - turn, from, turn, mask);
}

// The registers and status flags a call starts with, all drawn.
void draw_registers(CallState& st, std::uint64_t seed) {
  std::uint64_t n = kRegisters;
  for (std::uint64_t& r : st.callee_in) r = drawn(seed, n++);
  for (std::uint64_t& r : st.scratch_in) r = drawn(seed, n++);
  for (std::uint64_t& r : st.xmm_in) r = drawn(seed, n++);
  st.flags_call = drawn(seed, n++) & 0x8D5;  // CF PF AF ZF SF OF
  st.rax_in = drawn(seed, n++);
}

constexpr const char* kCalleeNames[] = {"rbx", "rbp", "r12", "r13", "r14", "r15"};
constexpr const char* kSelectorNames[] = {"cs", "ss", "ds", "es", "fs", "gs"};
constexpr std::uint64_t kDirectionFlag = 1u << 10, kAlignmentFlag = 1u << 18;
constexpr std::uint64_t kStatusFlags = 0x8D5;  // CF PF AF ZF SF OF
// The stack below the frame: inaccessible, so that a deeper call faults.
constexpr std::size_t kStackGuardBytes = 1u << 20;
// Around the %fs and %gs bases a call runs with: inaccessible, so that an
// access at any offset of a thread's control block or its thread-local
// data faults there.
constexpr std::size_t kThreadGuardBytes = 2u << 20;

bool fsgsbase_usable() {
  constexpr unsigned long kHwcap2Fsgsbase = 1ul << 1;
  return (::getauxval(AT_HWCAP2) & kHwcap2Fsgsbase) != 0;
}

// [status][stack used][state], first in a call's results.
struct CallTail {
  std::int32_t status;
  std::uint32_t stack_used;
  std::int32_t thread_change;  // see thread_change()
  std::uint8_t pad[52];
  CallState state;
};

// What a call that runs with its thread's own bases changed of its
// thread's memory: the control block and the static thread-local data
// below it, a page each side of the %fs base `tls`, but errno, which a
// maths function sets, and the restartable-sequence area, which the
// system writes when the thread moves between CPUs. The first changed
// byte's offset from the base, or kNoChange.
constexpr std::int32_t kNoChange = INT32_MIN;
std::int32_t thread_change(const std::byte* tls, const std::byte* before, std::size_t page) {
  const std::byte* err = reinterpret_cast<const std::byte*>(&errno);
  const std::byte* rseq = tls + __rseq_offset;
  const std::size_t rseq_bytes = __rseq_size == 0 ? 0 : std::max<std::size_t>(__rseq_size, 32);
  const std::byte* lo = tls - page;
  for (std::size_t b = 0; b < 2 * page; ++b) {
    if (lo + b >= err && lo + b < err + sizeof(int)) continue;
    if (lo + b >= rseq && lo + b < rseq + rseq_bytes) continue;
    if (lo[b] != before[b]) return static_cast<std::int32_t>(b) - static_cast<std::int32_t>(page);
  }
  return kNoChange;
}

// The plan of a call as the child reads it; then the offsets of slot 0..N,
// the protection of each page of its region, and the slots' bytes.
struct PlanHead {
  std::uint64_t seed;
  std::uint32_t mxcsr;
  std::uint16_t x87;
  std::uint8_t context, pad;
  std::uint32_t unmapped_slot;
  std::uint32_t result_page;  // the first page of its copy in the results
};

// The child's end and progress, first in the results.
struct ResultsHead {
  ChildNotes notes;
  // Calls completed so far. Volatile, so that each update is really stored in shared memory and is
  // there for the parent even if a later call kills the child.
  volatile std::uint64_t done = 0;
};

constexpr std::uint32_t kUnmapped = 0xFFFFFFFFu;
enum Protect : std::uint8_t { kNone = 0, kRead = 1, kWrite = 2 };

std::size_t item_bytes(const catalog::Kernel& k, std::size_t item) {
  return item == 0 ? 8 * (k.arity() + 1) : k.slot(item).bytes();
}
std::size_t item_granule(const catalog::Kernel& k, std::size_t item) {
  if (item == 0) return 8;
  return k.slot(item).aligned ? 16 : k.slot(item).element_size();
}
std::string item_name(const catalog::Kernel& k, std::size_t item) {
  if (item == 0) return "the argument array";
  return "slot " + std::to_string(item) + " (" + std::string(k.slot(item).name) + ")";
}

}  // namespace

// Byte offsets of everything in a batch's shared mappings and its view.
struct CallBatch::Layout {
  std::size_t arity, page, region_pages;
  std::vector<std::size_t> content;  // by slot - 1: offset of its bytes in a plan's slots
  std::size_t contents, plan_at, plan_protect, plan_contents, plan_record;
  std::size_t tail, head;
  std::size_t regions, stack_top;  // in the view: the calls' regions, then the stack
  explicit Layout(const catalog::Kernel& k) : arity(k.arity()), page(page_size()) {
    // The most pages any layout takes: each item apart, with its gap and
    // offset, and a guard page after it; a guard first, and the page a slot
    // may point at that is never mapped.
    region_pages = 2;
    std::size_t at = 0;
    for (std::size_t item = 0; item <= arity; ++item) {
      region_pages += (item_bytes(k, item) + 128 + page - 1) / page + 2;
      if (item == 0) continue;
      content.push_back(at);
      at += round_up(k.slot(item).bytes(), 16);
    }
    contents = at;
    plan_at = sizeof(PlanHead);
    plan_protect = round_up(plan_at + 4 * (arity + 1), 16);
    plan_contents = round_up(plan_protect + region_pages, 16);
    plan_record = plan_contents + contents;
    // A call's results: its tail; then, after every call's tail, a copy of
    // its mapped pages and the caller's page of its stack.
    tail = round_up(sizeof(CallTail), 64);
    head = round_up(sizeof(ResultsHead), page);
    regions = region_pages * page;
    stack_top = kStackGuardBytes + stack_below(page);
  }
  std::size_t region_at(std::size_t i) const { return i * regions; }
  std::size_t pages_at(std::size_t calls) const { return round_up(head + calls * tail, page); }
  std::size_t view_bytes(std::size_t calls) const {
    // The caller's page, a guard, and the drawn bytes the stack starts with.
    return thread_at(calls) + kThreadGuardBytes;
  }
  // Then the inaccessible pages around the bases of %fs and %gs.
  std::size_t thread_at(std::size_t calls) const {
    return calls * regions + stack_top + 2 * page + KERNELPACK_STACK_BYTES + page;
  }
};

namespace {

// Lays out one group from region page `p` on; returns the page after its
// guard page.
std::size_t place_group(const catalog::Kernel& k, const Group& g, std::size_t p, std::size_t page,
                        std::vector<std::uint32_t>& at, std::vector<std::uint8_t>& protect) {
  std::vector<std::size_t> rel;
  std::size_t end = 0, align = 1;
  bool written = false;
  for (std::size_t j = 0; j < g.items.size(); ++j) {
    const std::size_t item = g.items[j], gap = j < g.gaps.size() ? g.gaps[j] : 0;
    const std::size_t granule = item_granule(k, item);
    align = std::max(align, granule);
    rel.push_back(round_up(end + gap, granule));
    end = rel.back() + item_bytes(k, item);
    written = written || (item != 0 && k.slot(item).written());
  }
  std::int64_t base = 0;
  if (g.place == Place::page_end) {
    base = static_cast<std::int64_t>((round_up(end, page) - end) / align * align);
  } else if (g.place == Place::between) {
    base = g.offset;  // as asked, aligned or not
  }
  const std::size_t pages = std::max<std::size_t>(
      1,
      round_up(static_cast<std::size_t>(std::max<std::int64_t>(0, base + std::int64_t(end))), page) / page);
  if (p + pages + 2 > protect.size()) throw std::logic_error("a call's layout outgrew its region");
  for (std::size_t q = p; q < p + pages; ++q) protect[q] = written ? kWrite : kRead;
  for (std::size_t j = 0; j < g.items.size(); ++j) {
    at[g.items[j]] = static_cast<std::uint32_t>(std::int64_t(p * page) + base + std::int64_t(rel[j]));
  }
  return p + pages + 1;
}

// The groups of an apart layout: each item alone.
std::vector<Group> apart(const catalog::Kernel& k, const CallSetup& s) {
  std::vector<Group> groups;
  for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
    if (slot == s.unmapped_slot) continue;
    const SlotPlace p = slot - 1 < s.places.size() ? s.places[slot - 1] : SlotPlace{};
    groups.push_back(
        {{static_cast<std::uint8_t>(slot)},
         {},
         p.place,
         static_cast<std::int32_t>(kBoundsBytes + std::min<std::size_t>(p.offset, page_size() - 1))});
  }
  if (s.args == ArgsAt::slot0_in_guard) {
    groups.push_back({{0}, {}, Place::between, -8});
  } else {
    groups.push_back({{0}, {}, Place::page_end, 0});
  }
  return groups;
}

}  // namespace

CallSetup varied_placement(const catalog::Kernel& k, bits::Rng& rng) {
  CallSetup s;
  std::vector<std::uint8_t> items(k.arity() + 1);
  std::iota(items.begin(), items.end(), std::uint8_t{0});
  const unsigned style = rng() % 4;  // slot order, shuffled, apart, groups of both
  if (style == 0 && rng() % 2) std::rotate(items.begin(), items.begin() + 1, items.end());
  if (style != 0) std::shuffle(items.begin(), items.end(), rng);
  for (std::size_t j = 0; j < items.size();) {
    const std::size_t left = items.size() - j;
    const std::size_t n = style < 2 ? left : style == 2 ? 1 : 1 + rng() % left;
    Group g;
    g.items.assign(items.begin() + std::ptrdiff_t(j), items.begin() + std::ptrdiff_t(j + n));
    for (std::size_t m = 0; m < n; ++m)
      g.gaps.push_back(static_cast<std::uint16_t>(rng() % 3 ? rng() % 64 : 0));
    g.place = static_cast<Place>(rng() % 3);
    std::size_t align = 1;
    for (std::uint8_t item : g.items) align = std::max(align, item_granule(k, item));
    g.offset = static_cast<std::int32_t>(rng() % page_size() / align * align);
    s.groups.push_back(std::move(g));
    j += n;
  }
  s.fp.mxcsr = kMxcsrMasks | (rng() % 4 ? static_cast<std::uint32_t>(rng()) & kMxcsrFlags : 0u);
  return s;
}

std::size_t CallBatch::bytes_for(const catalog::Kernel& k, std::size_t calls) {
  // At most: every page of each call's region kept in the results, with
  // its stack page. (The child's memory file holds one region's pages.)
  const Layout l(k);
  return calls * (l.plan_record + l.tail + (l.region_pages + 2) * l.page);
}

CallBatch::CallBatch(const catalog::Kernel& k, std::size_t calls)
    : k_(k),
      calls_(calls),
      layout_(std::make_unique<Layout>(k)),
      given_(calls * layout_->contents),
      at_(calls),
      protect_(calls),
      rank_(calls),
      result_page_(calls),
      seeds_(calls),
      setups_(calls),
      plan_(round_up(calls * layout_->plan_record, page_size())) {
  // The child maps its calls' pages here: the addresses they have are known
  // to the parent before the child exists.
  view_bytes_ = layout_->view_bytes(calls);
  void* v = ::mmap(nullptr, view_bytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (v == MAP_FAILED) throw SystemError("cannot reserve " + std::to_string(view_bytes_) + " bytes");
  view_ = static_cast<std::byte*>(v);
}

CallBatch::~CallBatch() {
  child_.reset();
  if (view_ != nullptr) ::munmap(view_, view_bytes_);
}

void CallBatch::set(std::size_t i, const host::Frame& f, const CallSetup& s, bits::Rng& rng) {
  const Layout& l = *layout_;
  setups_[i] = s;
  seeds_[i] = rng();
  std::vector<std::uint32_t>& at = at_[i];
  std::vector<std::uint8_t>& protect = protect_[i];
  at.assign(l.arity + 1, kUnmapped);
  protect.assign(l.region_pages, kNone);
  std::size_t p = 1;
  for (const Group& g : s.groups.empty() ? apart(k_, s) : s.groups) {
    Group mine = g;
    std::erase(mine.items, static_cast<std::uint8_t>(s.unmapped_slot == 0 ? 0xFF : s.unmapped_slot));
    if (!mine.items.empty()) p = place_group(k_, mine, p, l.page, at, protect);
  }
  std::byte* contents = given_.data() + i * l.contents;
  for (std::size_t slot = 1; slot <= l.arity; ++slot) {
    std::memcpy(contents + l.content[slot - 1], f.data(slot), k_.slot(slot).bytes());
  }
  std::byte* rec = plan_.data() + i * l.plan_record;
  const PlanHead head{seeds_[i], s.fp.mxcsr,
                      s.fp.x87,  static_cast<std::uint8_t>(s.context),
                      0,         static_cast<std::uint32_t>(s.unmapped_slot),
                      0};
  std::memcpy(rec, &head, sizeof head);
  std::memcpy(rec + l.plan_at, at.data(), 4 * at.size());
  std::memcpy(rec + l.plan_protect, protect.data(), protect.size());
  std::memcpy(rec + l.plan_contents, contents, l.contents);
}

void CallBatch::start(const SealedLibrary& lib, const TimeLimit& limit) {
  const Layout& l = *layout_;
  // Each call's mapped pages, one after another in the memory file and in
  // the results (each call's with the caller's page of its stack).
  std::uint32_t file_page = 0, result_page = 0;
  for (std::size_t i = 0; i < calls_; ++i) {
    rank_[i].assign(l.region_pages, kUnmapped);
    const std::uint32_t first = file_page;
    for (std::size_t p = 0; p < l.region_pages; ++p) {
      if (protect_[i][p] != kNone) rank_[i][p] = file_page++ - first;
    }
    result_page_[i] = result_page;
    result_page += file_page - first + 2;
    std::byte* rec = plan_.data() + i * l.plan_record;
    std::memcpy(rec + offsetof(PlanHead, result_page), &result_page_[i], 4);
  }
  draw_pool(pool_, l.page, pool_seed());
  results_.emplace(l.pages_at(calls_) + std::size_t{result_page} * l.page);
  auto* head = new (results_->data()) ResultsHead;
  child_ = std::make_unique<Child>([&] { return serve(lib); }, head->notes, lib.fd(), limit);
}

ChildEnd CallBatch::wait() {
  ChildEnd end = child_->wait();
  // From here poll() reports true, and the batch's results are ready to be read.
  child_.reset();
  // A child that says it finished with calls left (only a kernel that
  // wrote the harness's notes can make it so) stopped early.
  if (end.clean() && done() < calls_) {
    end.how = ChildEnd::How::stopped;
    end.step =
        "it said it was done after " + std::to_string(done()) + " of " + std::to_string(calls_) + " calls";
  }
  return end;
}

std::size_t CallBatch::done() const {
  if (!results_) return 0;
  const auto* head = reinterpret_cast<const ResultsHead*>(results_->data());
  return std::min<std::size_t>(static_cast<std::size_t>(head->done), calls_);
}

namespace {
const CallTail& tail_of(const std::byte* record) { return *reinterpret_cast<const CallTail*>(record); }
}  // namespace

const std::byte* CallBatch::record_of(std::size_t i) const {
  return results_->data() + layout_->head + i * layout_->tail;
}
const std::byte* CallBatch::pages_of(std::size_t i) const {
  return results_->data() + layout_->pages_at(calls_) + std::size_t{result_page_[i]} * layout_->page;
}

void CallBatch::given(std::size_t i, host::Frame& into) const {
  const std::byte* contents = given_.data() + i * layout_->contents;
  for (std::size_t slot = 1; slot <= layout_->arity; ++slot) {
    std::memcpy(into.data(slot), contents + layout_->content[slot - 1], k_.slot(slot).bytes());
  }
}

void CallBatch::after(std::size_t i, host::Frame& into) const {
  const Layout& l = *layout_;
  const std::byte* pages = pages_of(i);
  const std::byte* contents = given_.data() + i * l.contents;
  for (std::size_t slot = 1; slot <= l.arity; ++slot) {
    const std::uint32_t at = at_[i][slot];
    // A slot's pages are mapped one after another: so are their copies.
    const std::byte* from = at == kUnmapped
                                ? contents + l.content[slot - 1]
                                : pages + std::size_t{rank_[i][at / l.page]} * l.page + at % l.page;
    std::memcpy(into.data(slot), from, k_.slot(slot).bytes());
  }
}

kernel_status CallBatch::status(std::size_t i) const { return tail_of(record_of(i)).status; }

std::size_t CallBatch::stack_used(std::size_t i) const { return tail_of(record_of(i)).stack_used; }

FpState CallBatch::fp_after(std::size_t i) const {
  const CallState& st = tail_of(record_of(i)).state;
  std::uint32_t mxcsr;
  std::uint16_t fcw;
  std::memcpy(&mxcsr, st.fxsave + 24, 4);
  std::memcpy(&fcw, st.fxsave, 2);
  return FpState{mxcsr, fcw};
}

namespace {

// The first rule of the callee-visible state that the call that left `st`
// broke, told by `tell` (given a function that makes the message, so that
// the child can ask without making one): a callee-saved register not as
// `callee_want`, rsp not `top`, a flag, a selector or base, the x87 stack
// or control word, cleared MXCSR status flags. Nothing broken: `{}`.
template <class Said, class Tell>
Said first_broken(const CallState& st, const std::uint64_t* callee_want, std::uint64_t top, FpState set,
                  Tell tell) {
  for (int r = 0; r < 6; ++r) {
    if (st.callee_out[r] != callee_want[r])
      return tell([r] { return std::string("changed ") + kCalleeNames[r]; });
  }
  if (st.rsp_out != top) {
    return tell([&] {
      return "changed rsp: returned with it " + std::to_string(std::int64_t(st.rsp_out - top)) + " bytes off";
    });
  }
  const std::uint64_t flags = st.rflags_out ^ st.rflags_in;
  if (st.rflags_out & kDirectionFlag) return tell([] { return std::string("left the direction flag set"); });
  if (st.rflags_out & kAlignmentFlag)
    return tell([] { return std::string("left the alignment-check flag set"); });
  if (flags & ~kStatusFlags) {
    return tell([flags] { return "changed EFLAGS (" + text::hex(flags & ~kStatusFlags) + " flipped)"; });
  }
  for (int s = 0; s < 6; ++s) {
    if (st.sel_out[s] != st.sel_in[s])
      return tell([s] { return std::string("changed the ") + kSelectorNames[s] + " selector"; });
  }
  for (int b = 0; b < 2; ++b) {
    if (st.base_out[b] != (st.fsgsbase == 2 ? st.base_call[b] : st.base_in[b]))
      return tell([b] { return std::string("changed the ") + (b ? "gs" : "fs") + " base"; });
  }
  std::uint32_t mxcsr;
  std::uint16_t fcw, fsw;
  std::memcpy(&mxcsr, st.fxsave + 24, 4);
  std::memcpy(&fcw, st.fxsave, 2);
  std::memcpy(&fsw, st.fxsave + 2, 2);
  if (fcw != set.x87) return tell([fcw] { return "changed the x87 control word to " + text::hex(fcw); });
  const std::uint8_t tags = st.fxsave[4];
  if (tags != 0)
    return tell([tags] { return "left values on the x87 stack (tag bits " + text::hex(tags) + ")"; });
  if ((fsw >> 11 & 7) != 0)
    return tell([fsw] { return "moved the x87 stack top to " + std::to_string(fsw >> 11 & 7); });
  // (Changed control bits are the callers' to name, in their own words.)
  const bool control_kept = (mxcsr & ~kMxcsrFlags) == (set.mxcsr & ~kMxcsrFlags);
  if (control_kept && (mxcsr & set.mxcsr & kMxcsrFlags) != (set.mxcsr & kMxcsrFlags)) {
    return tell([&] {
      return "cleared MXCSR status flags that were raised (" + text::hex(set.mxcsr & kMxcsrFlags) +
             " before, " + text::hex(mxcsr & kMxcsrFlags) + " after)";
    });
  }
  return {};
}

std::optional<std::string> told(const auto& message) { return message(); }
bool seen(const auto&) { return true; }

}  // namespace

bool CallBatch::moves_bases() const { return k_.import == nullptr && fsgsbase_usable(); }

std::uint64_t CallBatch::thread_base() const {
  return reinterpret_cast<std::uint64_t>(view_) + layout_->thread_at(calls_) + kThreadGuardBytes / 2;
}

std::optional<std::string> CallBatch::fault(std::size_t i) const {
  const CallTail& tail = tail_of(record_of(i));
  CallState st = tail.state;
  CallState want{};
  draw_registers(want, seeds_[i]);
  const std::uint64_t top = reinterpret_cast<std::uint64_t>(view_) + layout_->region_at(calls_) +
                            layout_->stack_top - stack_drop(seeds_[i], layout_->page);
  // The bases the call ran with are the parent's to know.
  st.fsgsbase = moves_bases() ? 2 : st.fsgsbase;
  st.base_call[0] = st.base_call[1] = thread_base();
  if (auto broken = first_broken<std::optional<std::string>>(st, want.callee_in, top, setups_[i].fp,
                                                             [](const auto& m) { return told(m); }))
    return broken;
  if (tail.thread_change != kNoChange) {
    const std::int64_t at = tail.thread_change;
    return "changed its thread's own memory (the byte at %fs" + std::string(at < 0 ? "-" : "+") +
           text::hex(static_cast<std::uint64_t>(at < 0 ? -at : at)) + ")";
  }
  return memory_fault(i);
}

// What lies at `offset` of call i's region, for a message.
std::string CallBatch::place_of(std::size_t i, std::size_t offset) const {
  const std::vector<std::uint32_t>& at = at_[i];
  const std::size_t page = layout_->page, first = offset / page * page;
  std::string roles;
  std::optional<std::size_t> before, after;
  std::size_t past = 0, ahead = 0;
  for (std::size_t item = 0; item < at.size(); ++item) {
    if (at[item] == kUnmapped) continue;
    const std::size_t lo = at[item], hi = lo + item_bytes(k_, item);
    if (lo < first + page && hi > first) roles += (roles.empty() ? "" : ", ") + item_name(k_, item);
    if (offset >= lo && offset < hi) {
      if (item == 0)
        return "entry " + std::to_string((offset - lo) / 8) + " of the argument array was changed";
      return item_name(k_, item) + ": byte " + std::to_string(offset - lo) + " of the input was changed";
    }
    if (hi <= offset && (!before || offset - hi < past)) before = item, past = offset - hi;
    if (lo > offset && (!after || lo - offset - 1 < ahead)) after = item, ahead = lo - offset - 1;
  }
  std::string what;
  if (before && (!after || past <= ahead)) {
    what = item_name(k_, *before) + ": byte " + std::to_string(past) + " past its end was changed";
  } else if (after) {
    what = item_name(k_, *after) + ": byte " + std::to_string(ahead) + " before its start was changed";
  }
  return what + " (byte " + text::hex(offset - first) + " of a page holding " +
         (roles.empty() ? "nothing" : roles) + ")";
}

namespace {

// The bytes [from, from + n) of a region as they lie in its page at `lo`.
struct Span {
  std::size_t lo, hi;  // offsets in the page
  bool clip(std::size_t from, std::size_t n, std::size_t page_lo, std::size_t page) {
    lo = std::max(from, page_lo) - page_lo;
    hi = std::min(from + n, page_lo + page);
    hi = hi > page_lo ? hi - page_lo : 0;
    return lo < hi;
  }
};

}  // namespace

std::optional<std::string> CallBatch::memory_fault(std::size_t i) const {
  const Layout& l = *layout_;
  const std::byte* pages = pages_of(i);
  const std::byte* contents = given_.data() + i * l.contents;
  const std::vector<std::uint32_t>& at = at_[i];
  const std::uint64_t base = reinterpret_cast<std::uint64_t>(view_) + l.region_at(i);
  std::vector<std::uint64_t> entries(l.arity + 1);
  const std::uint64_t unmapped = base + (l.region_pages - 1) * l.page;
  entries[0] = setups_[i].context == ContextIs::unmapped ? unmapped : 0;
  for (std::size_t slot = 1; slot <= l.arity; ++slot)
    entries[slot] = at[slot] == kUnmapped ? unmapped : base + at[slot];
  std::vector<std::byte> want(l.page);
  std::vector<Span> open;  // the written slots' bytes, judged by the caller
  for (std::size_t p = 0; p < l.region_pages; ++p) {
    if (protect_[i][p] == kNone) continue;
    const std::size_t lo = p * l.page;
    const std::byte* got = pages + std::size_t{rank_[i][p]} * l.page;
    fill_page(want.data(), pool_.data(), l.page, seeds_[i], p);
    open.clear();
    Span s{};
    for (std::size_t slot = 1; slot <= l.arity; ++slot) {
      if (at[slot] == kUnmapped || !s.clip(at[slot], k_.slot(slot).bytes(), lo, l.page)) continue;
      if (k_.slot(slot).written()) {
        open.push_back(s);
      } else {
        std::memcpy(want.data() + s.lo, contents + l.content[slot - 1] + (lo + s.lo - at[slot]), s.hi - s.lo);
      }
    }
    if (at[0] != kUnmapped && s.clip(at[0], 8 * entries.size(), lo, l.page)) {
      std::memcpy(want.data() + s.lo,
                  reinterpret_cast<const std::byte*>(entries.data()) + (lo + s.lo - at[0]), s.hi - s.lo);
    }
    std::sort(open.begin(), open.end(), [](const Span& x, const Span& y) { return x.lo < y.lo; });
    open.push_back({l.page, l.page});
    for (std::size_t from = 0; const Span& skip : open) {
      if (from < skip.lo && std::memcmp(want.data() + from, got + from, skip.lo - from) != 0) {
        while (want[from] == got[from]) ++from;
        return place_of(i, lo + from);
      }
      from = std::max(from, skip.hi);
    }
  }
  if (stack_used(i) > KERNELPACK_STACK_BYTES) {
    return "used more than " + std::to_string(KERNELPACK_STACK_BYTES) + " bytes of stack (" +
           std::to_string(stack_used(i)) + " below its caller's stack pointer)";
  }
  // The caller's side of the call's stack: from its top to the page above
  // the stack's.
  want.resize(2 * l.page);
  fill(want.data(), 2 * l.page, stack_seed(), kStack + KERNELPACK_STACK_BYTES / 8);
  const auto mapped = static_cast<std::size_t>(
      std::count_if(protect_[i].begin(), protect_[i].end(), [](std::uint8_t p) { return p != kNone; }));
  const std::byte* above = pages + mapped * l.page;
  const std::size_t top = l.page - stack_drop(seeds_[i], l.page);
  for (std::size_t b = top; b < 2 * l.page; ++b) {
    if (want[b] != above[b]) {
      return "changed byte " + std::to_string(b - top) +
             " above its return address (its caller's frame on the stack)";
    }
  }
  return std::nullopt;
}

// ---- one thread's calls ----------------------------------------------------

struct ThreadCaller::State : CallState {};

ThreadCaller::ThreadCaller(std::uint64_t seed) : st_(std::make_unique<State>()), seed_(seed) {
  const std::size_t page = page_size();
  stack_bytes_ = kStackGuardBytes + KERNELPACK_STACK_BYTES + page;
  void* m = ::mmap(nullptr, stack_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw SystemError("cannot map a thread's stack");
  stack_ = static_cast<std::byte*>(m);
  // Below its stack: inaccessible, so that a deeper call faults.
  if (::mprotect(stack_, kStackGuardBytes, PROT_NONE) != 0) throw SystemError("mprotect failed");
  st_->fsgsbase = fsgsbase_usable();
  st_->stack_top = reinterpret_cast<std::uint64_t>(stack_ + kStackGuardBytes + KERNELPACK_STACK_BYTES);
  st_->mxcsr_in = FpState{}.mxcsr;
  st_->fcw_in = FpState{}.x87;
}

ThreadCaller::~ThreadCaller() {
  if (stack_ != nullptr) ::munmap(stack_, stack_bytes_);
}

kernel_status ThreadCaller::call(kernel_entry entry, void* const* args) {
  draw_registers(*st_, seed_++);
  return kp_checked_call_threaded(entry, args, st_.get());
}

namespace {
bool mxcsr_control_kept(const CallState& st) {
  std::uint32_t mxcsr;
  std::memcpy(&mxcsr, st.fxsave + 24, 4);
  return (mxcsr & ~kMxcsrFlags) == (st.mxcsr_in & ~kMxcsrFlags);
}
}  // namespace

bool ThreadCaller::kept() const {
  return !first_broken<bool>(*st_, st_->callee_in, st_->stack_top, FpState{st_->mxcsr_in, st_->fcw_in},
                             [](const auto& m) { return seen(m); }) &&
         mxcsr_control_kept(*st_);
}

std::size_t ThreadCaller::saved_bytes() { return sizeof(CallState); }
void ThreadCaller::save(std::byte* to) const {
  std::memcpy(to, static_cast<const CallState*>(st_.get()), sizeof(CallState));
}

std::optional<std::string> ThreadCaller::fault(const std::byte* saved) {
  CallState st;
  std::memcpy(&st, saved, sizeof st);
  if (auto broken = first_broken<std::optional<std::string>>(st, st.callee_in, st.stack_top,
                                                             FpState{st.mxcsr_in, st.fcw_in},
                                                             [](const auto& m) { return told(m); }))
    return broken;
  if (!mxcsr_control_kept(st)) {
    std::uint32_t mxcsr;
    std::memcpy(&mxcsr, st.fxsave + 24, 4);
    return "left MXCSR at " + text::hex(mxcsr) + "; it was called with " + text::hex(st.mxcsr_in);
  }
  return std::nullopt;
}

// ---- in the child --------------------------------------------------------------

namespace {

// Maps call i's region of the view from its pages of the memory file (from
// `file_page` on, in order), each run of pages as planned.
std::size_t map_region(int fd, std::byte* region, std::size_t file_page, const std::uint8_t* protect,
                       std::size_t pages, std::size_t page) {
  for (std::size_t p = 0; p < pages;) {
    std::size_t q = p + 1;
    while (q < pages && protect[q] == protect[p]) ++q;
    if (protect[p] != kNone) {
      const int prot = protect[p] == kWrite ? PROT_READ | PROT_WRITE : PROT_READ;
      if (::mmap(region + p * page, (q - p) * page, prot, MAP_SHARED | MAP_FIXED, fd,
                 static_cast<off_t>(file_page * page)) == MAP_FAILED) {
        throw SystemError("mmap failed");
      }
      file_page += q - p;
    }
    p = q;
  }
  return file_page;
}

// In the child: the place of each page of a call's region among its mapped ones.
std::size_t rank_pages(const std::uint8_t* protect, std::size_t pages, std::uint32_t* rank) {
  std::uint32_t n = 0;
  for (std::size_t p = 0; p < pages; ++p) rank[p] = protect[p] == kNone ? kUnmapped : n++;
  return n;
}

}  // namespace

void* const* CallBatch::lay_out(const std::byte* rec, std::byte* alias, std::size_t file_pages,
                                std::byte* view, std::uint32_t* rank) const {
  // (alias: the call's mapped pages one after another; view: its region.)
  const Layout& l = *layout_;
  PlanHead ph;
  std::memcpy(&ph, rec, sizeof ph);
  std::uint32_t at[256];
  std::memcpy(at, rec + l.plan_at, 4 * (l.arity + 1));
  const auto* protect = reinterpret_cast<const std::uint8_t*>(rec + l.plan_protect);
  const std::size_t mapped = rank_pages(protect, l.region_pages, rank);
  auto mine = [&](std::size_t offset) {
    return alias + std::size_t{rank[offset / l.page]} * l.page + offset % l.page;
  };
  for (std::size_t p = 0; p < l.region_pages; ++p) {
    if (protect[p] != kNone) fill_page(mine(p * l.page), pool_.data(), l.page, ph.seed, p);
  }
  // The file's other pages, seen only at other calls' addresses, drawn anew
  // too: nothing a call leaves in memory the harness mapped outlives it.
  for (std::size_t k = mapped; k < file_pages; ++k) {
    fill_page(alias + k * l.page, pool_.data(), l.page, ph.seed, l.region_pages + k);
  }
  for (std::size_t slot = 1; slot <= l.arity; ++slot) {
    if (at[slot] != kUnmapped)
      std::memcpy(mine(at[slot]), rec + l.plan_contents + l.content[slot - 1], k_.slot(slot).bytes());
  }
  std::byte* unmapped = view + (l.region_pages - 1) * l.page;
  for (std::size_t e = 0; e <= l.arity; ++e) {
    const std::size_t where = at[0] + 8 * e;
    if (protect[where / l.page] == kNone) continue;
    std::byte* value =
        e == 0 ? (ph.context == static_cast<std::uint8_t>(ContextIs::unmapped) ? unmapped : nullptr)
        : at[e] == kUnmapped ? unmapped
                             : view + at[e];
    std::memcpy(mine(where), &value, 8);
  }
  return reinterpret_cast<void* const*>(view + at[0]);
}

void CallBatch::keep(std::byte* result, const std::byte* alias, const std::byte* rec,
                     const std::byte* stack_low, kernel_status status, const void* state) const {
  const Layout& l = *layout_;
  PlanHead ph;
  std::memcpy(&ph, rec, sizeof ph);
  auto* tail = reinterpret_cast<CallTail*>(result);
  tail->status = status;
  // The stack, its caller's page, then the bytes it was drawn from.
  const std::byte* stack_top = stack_low + stack_below(l.page);
  const std::byte* stack_fill = stack_top + l.page;
  const auto* call_top = reinterpret_cast<const std::byte*>(static_cast<const CallState*>(state)->stack_top);
  std::size_t j = 0;
  while (stack_low + 8 * j < call_top && std::memcmp(stack_low + 8 * j, stack_fill + 8 * j, 8) == 0) ++j;
  tail->stack_used = static_cast<std::uint32_t>(call_top - (stack_low + 8 * j));
  std::memcpy(&tail->state, state, sizeof(CallState));
  // Its mapped pages, then the caller's page of its stack.
  const auto* protect = reinterpret_cast<const std::uint8_t*>(rec + l.plan_protect);
  const auto mapped = static_cast<std::size_t>(
      std::count_if(protect, protect + l.region_pages, [](std::uint8_t p) { return p != kNone; }));
  std::byte* pages = results_->data() + l.pages_at(calls_) + std::size_t{ph.result_page} * l.page;
  std::memcpy(pages, alias, mapped * l.page);
  std::memcpy(pages + mapped * l.page, stack_top - l.page, 2 * l.page);
}

std::byte* CallBatch::map_calls(std::size_t& file_pages) const {
  // The memory file backs the mapped pages alone: page k of it the k-th
  // mapped page of every call's region. Every page of the file is drawn
  // anew before each call and the call's own are kept in the results after
  // it, so a page that is another call's too is this call's for all of its
  // run: a write through another call's addresses to a page this call maps
  // is seen as this call's, and nothing a call leaves in the file reaches a
  // later one. The file's pages are made present at once.
  const Layout& l = *layout_;
  file_pages = 1;
  for (std::size_t i = 0; i < calls_; ++i) {
    const auto* protect =
        reinterpret_cast<const std::uint8_t*>(plan_.data() + i * l.plan_record + l.plan_protect);
    file_pages = std::max(file_pages,
                          static_cast<std::size_t>(std::count_if(protect, protect + l.region_pages,
                                                                 [](std::uint8_t p) { return p != kNone; })));
  }
  const int fd = ::memfd_create("kpack-call", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(file_pages * l.page)) != 0)
    throw SystemError("memfd failed");
  void* alias =
      ::mmap(nullptr, file_pages * l.page, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (alias == MAP_FAILED) throw SystemError("mmap failed");
  for (std::size_t i = 0; i < calls_; ++i) {
    map_region(fd, view_ + l.region_at(i), 0,
               reinterpret_cast<const std::uint8_t*>(plan_.data() + i * l.plan_record + l.plan_protect),
               l.region_pages, l.page);
  }
  ::close(fd);
  return static_cast<std::byte*>(alias);
}

int CallBatch::serve(const SealedLibrary& lib) {
  const Layout& l = *layout_;
  // The plan is read-only here: no call can change a later one.
  if (::mprotect(plan_.data(), plan_.size(), PROT_READ) != 0) throw SystemError("mprotect failed");
  std::vector<std::uint32_t> rank(l.region_pages);
  std::size_t file_pages = 0;
  std::byte* alias = map_calls(file_pages);
  std::byte* stack_top = view_ + l.region_at(calls_) + l.stack_top;
  std::byte* stack_low = stack_top - stack_below(l.page);
  const std::size_t span = stack_below(l.page) + l.page;  // the stack and its caller's page
  if (::mmap(stack_low, 2 * span, PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_POPULATE, -1, 0) == MAP_FAILED) {
    throw SystemError("mmap failed");
  }
  set_stack_guard(stack_low - kStackGuardBytes, stack_low);
  // The stack's drawn bytes: the same for every call of the batch.
  std::byte* stack_fill = stack_low + span;
  fill(stack_fill, span, stack_seed(), kStack);
  // Read-only above the caller's page, so that no call can change what a
  // later one starts from or keep anything there between calls.
  if (::mprotect(stack_fill, span, PROT_READ) != 0) throw SystemError("mprotect failed");
  static CallState st;
  st.fsgsbase = moves_bases() ? 2 : fsgsbase_usable();
  st.base_call[0] = st.base_call[1] = thread_base();
  std::byte* thread = view_ + l.thread_at(calls_);
  set_call_guards(stack_top + l.page, stack_fill + span, thread, thread + kThreadGuardBytes);
  // A call with the thread's own bases must leave its thread's memory as
  // it was (thread_change).
  const std::byte* tls = nullptr;
  if (!moves_bases()) asm("movq %%fs:0, %0" : "=r"(tls));
  std::vector<std::byte> tls_before(2 * l.page);

  auto* head = reinterpret_cast<ResultsHead*>(results_->data());
  const kernel_entry entry = load_sandboxed(lib, k_, head->notes);
  // From here on: no system call, no allocation.
  for (std::size_t i = 0; i < calls_; ++i) {
    const std::byte* rec = plan_.data() + i * l.plan_record;
    void* const* array = lay_out(rec, alias, file_pages, view_ + l.region_at(i), rank.data());
    PlanHead ph;
    std::memcpy(&ph, rec, sizeof ph);
    std::memcpy(stack_low, stack_fill, span);
    draw_registers(st, ph.seed);
    st.stack_top = reinterpret_cast<std::uint64_t>(stack_top - stack_drop(ph.seed, l.page));
    st.mxcsr_in = ph.mxcsr;
    st.fcw_in = ph.x87;
    if (tls != nullptr) std::memcpy(tls_before.data(), tls - l.page, 2 * l.page);
    const kernel_status status = kp_checked_call(entry, array, &st);
    std::byte* result = results_->data() + l.head + i * l.tail;
    keep(result, alias, rec, stack_low, status, &st);
    reinterpret_cast<CallTail*>(result)->thread_change =
        tls != nullptr ? thread_change(tls, tls_before.data(), l.page) : kNoChange;
    head->done = i + 1;
  }
  finish(head->notes);
}

}  // namespace kp::checker
