/*
 * Turns planned kernel calls into flat records, has a child replay them, and reads back what each
 * call left. set() writes a call into the parent's copy and the shared plan; serve(), run in the
 * child by start(), copies each record into guarded buffers, calls, and copies the buffers into
 * the results. Layout fixes the record offsets and span_of the buffer positions, so both processes
 * compute the same addresses without exchanging any. Calls must be set before start(), and results
 * read after wait(), for indices below done().
 */
#include "batch.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace kp::checker {

namespace {

std::size_t page_size() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}
// Smallest multiple of `to` not below n: 130 to 16 gives 144, and 144 stays 144. `to` must not be
// zero.
std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// The step a slot's address may move in.
std::size_t granule(const catalog::Slot& s) { return s.aligned ? 16 : s.element_size(); }

// The mapping of a slot's buffer: room for the bytes before and after, and
// a page of offsets.
std::size_t area_bytes(const catalog::Slot& s) {
  // The spare page lets a `between` buffer start up to page - 1 bytes past its leading bounds
  // bytes and still have all its trailing ones inside the area. Being whole pages, areas can be
  // mapped one by one from the file.
  return round_up(2 * kBoundsBytes + page_size() + s.bytes(), page_size());
}

// Where a buffer lies in its area, and how many bytes around it are
// checked: the same sums in the parent (judging) and the child (laying out).
struct Span {
  std::size_t at, before, after;
};
Span span_of(const catalog::Slot& s, SlotPlace p) {
  const std::size_t area = area_bytes(s), b = s.bytes();
  switch (p.place) {
    // Nothing is checked before the buffer, because the byte before it lies in the guard page.
    case Place::page_start: return {0, 0, kBoundsBytes};
    case Place::page_end: {
      // Rounded down to the slot's step, so a few bytes may remain before the guard page, and
      // those are the ones checked. With 4096-byte pages, a 100-byte aligned slot has an area of
      // 8192: at = 8092 / 16 * 16 = 8080 and after = 12. With 4-byte elements at = 8092 and after
      // = 0.
      const std::size_t at = (area - b) / granule(s) * granule(s);
      return {at, kBoundsBytes, area - at - b};
    }
    case Place::between: break;
  }
  // A larger offset is cut to the last one that area_bytes leaves room for.
  const std::size_t offset = std::min<std::size_t>(p.offset, page_size() - 1);
  return {kBoundsBytes + offset, kBoundsBytes, kBoundsBytes};
}

// [status][mxcsr][x87] of a call, as the child leaves them.
struct CallTail {
  std::int32_t status;
  std::uint32_t mxcsr;
  std::uint32_t x87;
  std::uint32_t pad;
};

// The plan of a call as the child reads it.
struct PlanHead {
  std::uint32_t mxcsr;
  std::uint16_t x87;
  std::uint8_t args, context;
  std::uint32_t unmapped_slot, pad;
};

// The child's end and progress, first in the results.
struct ResultsHead {
  ChildNotes notes;
  // Calls completed so far. Volatile, so that each update is really stored in shared memory and is
  // there for the parent even if a later call kills the child.
  volatile std::uint64_t done = 0;
};

// Sets the floating-point state right before the call and reads it right after, so no harness work
// runs in between. The defaults are then restored, since the copying that follows must not run
// under the kernel's or the plan's modes.
[[gnu::noinline]] FpState call_under(kernel_entry entry, void* const* args, FpState set,
                                     kernel_status& status) {
  FpState after{};
  const FpState reset{};
  asm volatile("fldcw %0" ::"m"(set.x87));
  asm volatile("ldmxcsr %0" ::"m"(set.mxcsr));
  status = entry(args);
  asm volatile("stmxcsr %0" : "=m"(after.mxcsr));
  asm volatile("fnstcw %0" : "=m"(after.x87));
  asm volatile("ldmxcsr %0" ::"m"(reset.mxcsr));
  asm volatile("fldcw %0" ::"m"(reset.x87));
  return after;
}

}  // namespace

// Byte offsets of everything in a batch's two shared mappings.
struct CallBatch::Layout {
  std::size_t arity;
  std::vector<std::size_t> region;  // by slot - 1: offset of its region in a record
  // A record's regions have one format in the plan, the results and the parent's copy: bounds
  // bytes, buffer, bounds bytes for each slot. A byte therefore has the same region offset in all
  // three, which is what bounds_fault compares by.
  std::size_t plan_record, result_record, regions, head;
  explicit Layout(const catalog::Kernel& k) : arity(k.arity()) {
    // Rounding to 16 keeps every plan record aligned, so the child can read the places where they
    // lie. Three slots take 16 + 3 * 8 = 40 bytes, rounded to 48.
    const std::size_t places = round_up(sizeof(PlanHead) + arity * sizeof(SlotPlace), 16);
    std::size_t at = 0;
    for (std::size_t slot = 1; slot <= arity; ++slot) {
      region.push_back(at);
      at += round_up(2 * kBoundsBytes + k.slot(slot).bytes(), 16);
    }
    regions = at;
    plan_record = places + regions;
    result_record = sizeof(CallTail) + regions;
    head = round_up(sizeof(ResultsHead), 64);
    plan_places = sizeof(PlanHead);
    plan_regions = places;
  }
  std::size_t plan_places, plan_regions;
};

CallSetup varied_placement(const catalog::Kernel& k, bits::Rng& rng) {
  CallSetup s;
  for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
    const catalog::Slot& sl = k.slot(slot);
    const auto place = static_cast<Place>(rng() % 3);
    // Keeps the offset below a page: with 4096-byte pages an aligned slot has 4032 / 16 = 252
    // steps, so at most 251 * 16 = 4016. The leading 64 bytes are a multiple of 16 and do not
    // disturb the alignment.
    const std::size_t steps = (page_size() - kBoundsBytes) / granule(sl);
    // The offset is drawn even when the place ignores it, so each slot uses two draws whatever its
    // place.
    s.places.push_back({place, static_cast<std::uint32_t>(rng() % steps * granule(sl))});
  }
  return s;
}

std::size_t CallBatch::bytes_for(const catalog::Kernel& k, std::size_t calls) {
  const Layout l(k);
  // The last term is the parent's private copy of the regions. The results head and the rounding
  // of the plan to pages are not counted.
  return calls * (l.plan_record + l.result_record + l.regions);
}

// The initialisers read layout_, so it must stay declared before given_, plan_ and results_. The
// plan is rounded to whole pages because the child changes its protection as a whole.
CallBatch::CallBatch(const catalog::Kernel& k, std::size_t calls)
    : k_(k),
      calls_(calls),
      layout_(std::make_unique<Layout>(k)),
      given_(calls * layout_->regions),
      setups_(calls),
      plan_(round_up(calls * layout_->plan_record, page_size())),
      results_(layout_->head + calls * layout_->result_record) {
  new (results_.data()) ResultsHead;
}

// Defined here because Layout is incomplete in the header.
CallBatch::~CallBatch() = default;

void CallBatch::set(std::size_t i, const host::Frame& f, const CallSetup& s, bits::Rng& rng) {
  const Layout& l = *layout_;
  CallSetup& mine = setups_[i] = s;
  // Places left out become the default, a page start, so the child and bounds_fault find one for
  // every slot.
  mine.places.resize(l.arity);
  std::byte* rec = plan_.data() + i * l.plan_record;
  const PlanHead head{s.fp.mxcsr,
                      s.fp.x87,
                      static_cast<std::uint8_t>(s.args),
                      static_cast<std::uint8_t>(s.context),
                      static_cast<std::uint32_t>(s.unmapped_slot),
                      0};
  std::memcpy(rec, &head, sizeof head);
  std::memcpy(rec + l.plan_places, mine.places.data(), l.arity * sizeof(SlotPlace));
  std::byte* regions = given_.data() + i * l.regions;
  for (std::size_t slot = 1; slot <= l.arity; ++slot) {
    std::byte* r = regions + l.region[slot - 1];
    const std::size_t b = k_.slot(slot).bytes();
    // The bytes around the buffer: drawn anew for every call.
    for (std::size_t j = 0; j < kBoundsBytes; j += 8) {
      const std::uint64_t before = rng(), after = rng();
      std::memcpy(r + j, &before, 8);
      std::memcpy(r + kBoundsBytes + b + j, &after, 8);
    }
    std::memcpy(r + kBoundsBytes, f.data(slot), b);
  }
  // The plan gets its regions from the finished private copy, so what the child is given and what
  // the parent judges against are identical.
  std::memcpy(rec + l.plan_regions, regions, l.regions);
}

void CallBatch::start(const SealedLibrary& lib, const TimeLimit& limit) {
  auto* head = reinterpret_cast<ResultsHead*>(results_.data());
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
  const auto* head = reinterpret_cast<const ResultsHead*>(results_.data());
  // The count lies in memory the child can write, so it is capped to keep callers that loop up to
  // it inside the records.
  return std::min<std::size_t>(static_cast<std::size_t>(head->done), calls_);
}

void CallBatch::given(std::size_t i, host::Frame& into) const {
  const std::byte* regions = given_.data() + i * layout_->regions;
  for (std::size_t slot = 1; slot <= layout_->arity; ++slot) {
    std::memcpy(into.data(slot), regions + layout_->region[slot - 1] + kBoundsBytes, k_.slot(slot).bytes());
  }
}

void CallBatch::after(std::size_t i, host::Frame& into) const {
  const std::byte* regions = results_.data() + layout_->head + i * layout_->result_record + sizeof(CallTail);
  for (std::size_t slot = 1; slot <= layout_->arity; ++slot) {
    // The child copies nothing back for an unmapped slot, so its result region holds no data from
    // the call and the planned contents stand in.
    const std::byte* from = slot == setups_[i].unmapped_slot ? given_.data() + i * layout_->regions : regions;
    std::memcpy(into.data(slot), from + layout_->region[slot - 1] + kBoundsBytes, k_.slot(slot).bytes());
  }
}

kernel_status CallBatch::status(std::size_t i) const {
  CallTail t;
  std::memcpy(&t, results_.data() + layout_->head + i * layout_->result_record, sizeof t);
  return t.status;
}

FpState CallBatch::fp_after(std::size_t i) const {
  CallTail t;
  std::memcpy(&t, results_.data() + layout_->head + i * layout_->result_record, sizeof t);
  return FpState{t.mxcsr, static_cast<std::uint16_t>(t.x87)};
}

std::optional<std::string> CallBatch::bounds_fault(std::size_t i) const {
  const std::byte* want = given_.data() + i * layout_->regions;
  const std::byte* got = results_.data() + layout_->head + i * layout_->result_record + sizeof(CallTail);
  for (std::size_t slot = 1; slot <= layout_->arity; ++slot) {
    if (slot == setups_[i].unmapped_slot) continue;
    const catalog::Slot& s = k_.slot(slot);
    // Recomputed from the stored setup. Only the bytes in this span were laid out and copied back;
    // the rest of the region's bounds bytes were not and must not be compared.
    const Span sp = span_of(s, setups_[i].places[slot - 1]);
    const std::size_t r = layout_->region[slot - 1], b = s.bytes();
    auto name = [&] { return "slot " + std::to_string(slot) + " (" + std::string(s.name) + ")"; };
    for (std::size_t j = 0; j < sp.before; ++j) {
      const std::size_t at = r + kBoundsBytes - sp.before + j;
      if (want[at] != got[at]) {
        // Counted outwards from the buffer: with 64 bytes checked, j = 63 is the neighbouring byte
        // and is reported as byte 0.
        return name() + ": byte " + std::to_string(sp.before - j - 1) + " before its start was changed";
      }
    }
    for (std::size_t j = 0; j < sp.after; ++j) {
      const std::size_t at = r + kBoundsBytes + b + j;
      if (want[at] != got[at]) return name() + ": byte " + std::to_string(j) + " past its end was changed";
    }
  }
  return std::nullopt;
}

// ---- in the child --------------------------------------------------------------

int CallBatch::serve(const SealedLibrary& lib) {
  const Layout& l = *layout_;
  const std::size_t page = page_size();
  // The plan is read-only here: no call can change a later one.
  if (::mprotect(plan_.data(), plan_.size(), PROT_READ) != 0) throw SystemError("mprotect failed");

  // One memory file holds every buffer's area and the argument array's
  // page; the kernel sees it through a view with inaccessible pages between
  // the areas (inputs and the array read-only), the harness through a
  // writable alias.
  std::vector<std::size_t> area_at;
  std::size_t file_bytes = 0;
  for (std::size_t slot = 1; slot <= l.arity; ++slot) {
    area_at.push_back(file_bytes);
    file_bytes += area_bytes(k_.slot(slot));
  }
  const std::size_t args_at = file_bytes;
  file_bytes += page;
  const int fd = ::memfd_create("kpack-call", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(file_bytes)) != 0) throw SystemError("memfd failed");
  void* alias_map = ::mmap(nullptr, file_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The view: a guard page, then each area followed by a guard page; one
  // more page stays inaccessible for the pointers that must fault.
  const std::size_t view_bytes = file_bytes + (l.arity + 3) * page;
  void* view_map = ::mmap(nullptr, view_bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (alias_map == MAP_FAILED || view_map == MAP_FAILED) throw SystemError("mmap failed");
  auto* alias = static_cast<std::byte*>(alias_map);
  auto* view = static_cast<std::byte*>(view_map);
  std::vector<std::byte*> area(l.arity + 1);
  std::size_t v = page;
  auto map_view = [&](std::size_t file_at, std::size_t bytes, bool writable) {
    // MAP_FIXED replaces part of the inaccessible reservation. Advancing v by one page more than
    // was mapped leaves the guard page after this piece.
    void* p = ::mmap(view + v, bytes, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED | MAP_FIXED,
                     fd, static_cast<off_t>(file_at));
    if (p == MAP_FAILED) throw SystemError("mmap failed");
    std::byte* at = view + v;
    v += bytes + page;
    return at;
  };
  for (std::size_t slot = 1; slot <= l.arity; ++slot) {
    area[slot] =
        map_view(area_at[slot - 1], area_bytes(k_.slot(slot)), k_.slot(slot).role != catalog::Role::input);
  }
  std::byte* args_page = map_view(args_at, page, false);
  std::byte* unmapped = view + v;
  ::close(fd);
  std::vector<std::byte*> area_alias(l.arity + 1);
  for (std::size_t slot = 1; slot <= l.arity; ++slot) area_alias[slot] = alias + area_at[slot - 1];
  std::byte* args_alias = alias + args_at;
  // Sized before the loop, which may not allocate; it carries each slot's span from laying out to
  // copying back.
  std::vector<Span> spans(l.arity + 1);

  auto* head = reinterpret_cast<ResultsHead*>(results_.data());
  const kernel_entry entry = load_sandboxed(lib, k_, head->notes);

  // From here on: no system call, no allocation.
  for (std::size_t i = 0; i < calls_; ++i) {
    const std::byte* rec = plan_.data() + i * l.plan_record;
    PlanHead ph;
    std::memcpy(&ph, rec, sizeof ph);
    const auto* places = reinterpret_cast<const SlotPlace*>(rec + l.plan_places);
    const std::byte* given = rec + l.plan_regions;
    std::byte* result = results_.data() + l.head + i * l.result_record;
    std::byte* left = result + sizeof(CallTail);
    const std::size_t entries = l.arity + 1;
    // With slot 0 in the guard page, the array starts 8 bytes before args_page, so slot 1 is the
    // page's first entry. Otherwise its last entry ends the page: three slots make four entries,
    // 32 bytes, starting at offset 4064 of a 4096-byte page.
    void** array = ph.args == static_cast<std::uint8_t>(ArgsAt::slot0_in_guard)
                       ? reinterpret_cast<void**>(args_page) - 1
                       : reinterpret_cast<void**>(args_page + page) - entries;
    void** array_alias =
        reinterpret_cast<void**>(args_alias + (reinterpret_cast<std::byte*>(array) - args_page));
    // The alias has no guard pages: there, the 8 bytes before the argument page are the end of the
    // last slot's area. Writing entry 0 in this case would overwrite them.
    if (ph.args != static_cast<std::uint8_t>(ArgsAt::slot0_in_guard)) {
      array_alias[0] = ph.context == static_cast<std::uint8_t>(ContextIs::unmapped) ? unmapped : nullptr;
    }
    for (std::size_t slot = 1; slot <= l.arity; ++slot) {
      const catalog::Slot& s = k_.slot(slot);
      if (slot == ph.unmapped_slot) {
        array_alias[slot] = unmapped;
        continue;
      }
      const Span sp = spans[slot] = span_of(s, places[slot - 1]);
      const std::size_t from = l.region[slot - 1] + kBoundsBytes - sp.before;
      // Written through the alias, because the view of an input is read-only even to the harness.
      // The kernel is handed the view's address of the same bytes.
      std::memcpy(area_alias[slot] + sp.at - sp.before, given + from, sp.before + s.bytes() + sp.after);
      array_alias[slot] = area[slot] + sp.at;
    }
    kernel_status status = 0;
    const FpState after = call_under(entry, array, FpState{ph.mxcsr, ph.x87}, status);
    for (std::size_t slot = 1; slot <= l.arity; ++slot) {
      if (slot == ph.unmapped_slot) continue;
      const Span& sp = spans[slot];
      const std::size_t to = l.region[slot - 1] + kBoundsBytes - sp.before;
      // Inputs are copied back too, so the parent can tell whether they or the bytes around them
      // changed.
      std::memcpy(left + to, area_alias[slot] + sp.at - sp.before,
                  sp.before + k_.slot(slot).bytes() + sp.after);
    }
    const CallTail tail{status, after.mxcsr, after.x87, 0};
    std::memcpy(result, &tail, sizeof tail);
    // Advanced only once the call's record is filled: if call i faults, done stays at i and names
    // the call that failed.
    head->done = i + 1;
  }
  finish(head->notes);
}

}  // namespace kp::checker
