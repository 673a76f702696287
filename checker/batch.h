// Calls of a kernel planned by the parent and made in a sandboxed child:
// the one layer every stage that calls a kernel goes through (the contract
// checks, the edge cases, the random trials, the golden vectors, kpack
// call).
//
// The parent plans each call: its slots, where each buffer and the
// argument array lie in a region of pages of the call's own (each page
// inaccessible, read-only or writable), the floating-point state, and one
// seed from which both sides draw every other byte of those pages (from a
// pool of pages drawn for the batch), of the call's stack and of the
// registers the call starts with. The child lays the call out exactly so
// and calls through kp_checked_call (call.S), which saves all the state
// the calling convention says a callee keeps or leaves defined; it then
// leaves that state, every mapped page of the region and the caller's side
// of the stack in memory of its own. Only mapped pages take memory: one
// region's worth in the child for all its calls, and each call's own copy
// in the results. The
// parent judges against its own copy of the plan: every byte outside the
// written slots' counts must be as drawn. Between and during the calls the
// child makes no system call: the harness writes the read-only pages
// through a second mapping made before the library was loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bits/bits.h"
#include "catalog/catalog.h"
#include "host/host.h"
#include "kernelpack/contract.h"
#include "sandbox.h"

namespace kp::checker {

// MXCSR: rounding control in bits 13-14, FTZ bit 15, DAZ bit 6, exception
// masks bits 7-12, status flags bits 0-5. x87 control word: all exceptions
// masked (bit 6 always reads as set), rounding in bits 10-11, precision
// control in bits 8-9 (00 = single, 11 = extended, the default).
inline constexpr std::uint32_t kMxcsrMasks = 0x1F80u, kMxcsrFlags = 0x003Fu, kFtzDaz = 0x8040u;
inline constexpr std::uint16_t kX87Masks = 0x007F, kX87Default = 0x037F;

struct FpState {
  std::uint32_t mxcsr = kMxcsrMasks;
  std::uint16_t x87 = kX87Default;
};

// Where the apart layouts put a buffer "between": this many bytes and its
// offset into its pages.
inline constexpr std::size_t kBoundsBytes = 64;

// Where a slot's buffer lies for one call, in pages of its own.
enum class Place : std::uint8_t {
  page_start,  // at a page start, an inaccessible page just before it
  page_end,    // ending at an inaccessible page (as near as its alignment allows)
  between,     // kBoundsBytes + offset bytes into its pages (offset < a page)
};
struct SlotPlace {
  Place place = Place::page_start;
  std::uint32_t offset = 0;
};

enum class ArgsAt : std::uint8_t {
  end_at_guard,    // the array of N + 1 entries ends at an inaccessible page
  slot0_in_guard,  // slot 0 itself lies in an inaccessible page
};
enum class ContextIs : std::uint8_t { null, unmapped };

// Buffers (slot numbers) and the argument array (0) one after another in
// the same pages, as a heap lays out what is allocated in turn: each item
// `gaps[j]` bytes or more past the one before, at its own alignment; the
// group at a page start, ending at a page end or `offset` bytes in. A
// group holding no written slot lies in read-only pages.
struct Group {
  std::vector<std::uint8_t> items;
  std::vector<std::uint16_t> gaps;  // by item; missing ones are 0
  Place place = Place::page_start;
  std::int32_t offset = 0;  // between: bytes into the first page (-8: slot 0 of an array before it)
};

struct CallSetup {
  // Each buffer and the array in pages of its own (when `groups` is empty).
  std::vector<SlotPlace> places;  // by slot - 1; a slot left out is at a page start
  ArgsAt args = ArgsAt::end_at_guard;
  // Or a layout of groups; every slot and the array in exactly one.
  std::vector<Group> groups;
  ContextIs context = ContextIs::null;
  std::size_t unmapped_slot = 0;  // a slot pointing at an inaccessible page (0: none)
  FpState fp{};
};

// A layout as hosts make them, drawn from `rng`: one heap-like group in slot
// order, shuffled, every item apart, or groups of both; each group at a page
// start, a page end or any offset its alignment allows (aligned buffers at
// odd and even multiples of 16), and the MXCSR status flags the call starts
// with.
CallSetup varied_placement(const catalog::Kernel& k, bits::Rng& rng);

// The calls of one kernel that fit in one child.
class CallBatch {
 public:
  // Throws SystemError when the shared memory cannot be made.
  CallBatch(const catalog::Kernel& k, std::size_t calls);
  CallBatch(const CallBatch&) = delete;
  CallBatch& operator=(const CallBatch&) = delete;
  ~CallBatch();

  std::size_t size() const { return calls_; }
  // The shared memory a batch of `calls` takes.
  static std::size_t bytes_for(const catalog::Kernel& k, std::size_t calls);

  // Plans call i: every slot of `f` as it is (inputs and prefilled
  // outputs), laid out by `s`, the bytes around each buffer drawn from `rng`.
  void set(std::size_t i, const host::Frame& f, const CallSetup& s, bits::Rng& rng);

  // Starts the child that makes the calls in order; wait() waits for it.
  void start(const SealedLibrary& lib, const TimeLimit& limit);
  ChildEnd wait();
  bool poll() { return child_ == nullptr || child_->poll(); }  // Child::poll
  ChildEnd run(const SealedLibrary& lib, const TimeLimit& limit) {
    start(lib, limit);
    return wait();
  }

  // The calls the child made (after wait()).
  std::size_t done() const;
  // Call i as planned, from the parent's own copy.
  void given(std::size_t i, host::Frame& into) const;
  const CallSetup& setup(std::size_t i) const { return setups_[i]; }
  // Every slot as call i left it (a slot pointed at an inaccessible page:
  // as planned), its status and floating-point state.
  void after(std::size_t i, host::Frame& into) const;
  kernel_status status(std::size_t i) const;
  FpState fp_after(std::size_t i) const;
  // The first rule call i broke outside its written slots and its status:
  // a callee-saved register, rsp, a flag, a selector or base, the x87
  // stack or control word, cleared MXCSR status flags ("changed rbx",
  // "left the direction flag set"), or a byte of a mapped page or of its
  // caller's stack that is not as drawn ("slot 2 (dst): byte 0 past its
  // end was changed (byte 0x80 of a page holding slot 2 (dst))").
  std::optional<std::string> fault(std::size_t i) const;
  // How many bytes of the call's stack call i changed, from its top.
  std::size_t stack_used(std::size_t i) const;

 private:
  struct Layout;
  int serve(const SealedLibrary& lib);
  // In the child: maps every call's region of the view; gives the memory
  // file's pages, one after another, and their number.
  std::byte* map_calls(std::size_t& file_pages) const;
  // In the child: fills call `rec`'s mapped pages (through `alias`, where
  // they lie one after another, the first of `file_pages`) as planned, and
  // the file's other pages with drawn bytes; gives the address of its
  // argument array in the view; `rank` is room for a number per page.
  void* const* lay_out(const std::byte* rec, std::byte* alias, std::size_t file_pages, std::byte* view,
                       std::uint32_t* rank) const;
  // In the child: what a call left, into its record of the results.
  void keep(std::byte* result, const std::byte* alias, const std::byte* rec, const std::byte* stack_low,
            kernel_status status, const void* state) const;
  std::optional<std::string> memory_fault(std::size_t i) const;
  // Where call i's state and its copy of its mapped pages lie in the results.
  const std::byte* record_of(std::size_t i) const;
  const std::byte* pages_of(std::size_t i) const;
  std::string place_of(std::size_t i, std::size_t offset) const;
  // The seeds of the stack's drawn bytes and of the pool, one per batch.
  std::uint64_t stack_seed() const { return seeds_.empty() ? 0 : seeds_[0] ^ 0x5354414Bu; }
  std::uint64_t pool_seed() const { return seeds_.empty() ? 0 : seeds_[0] ^ 0x504F4F4Cu; }
  // Whether calls run with the %fs and %gs bases at thread_base(), in the
  // middle of inaccessible pages: with FSGSBASE, for a kernel that calls no
  // maths function (which may write errno, a thread-local variable).
  bool moves_bases() const;
  std::uint64_t thread_base() const;

  const catalog::Kernel& k_;
  std::size_t calls_;
  std::unique_ptr<Layout> layout_;
  std::vector<std::byte> given_;                    // the parent's copy of the slots
  std::vector<std::vector<std::uint32_t>> at_;      // by call, by slot 0..N: offsets in its region
  std::vector<std::vector<std::uint8_t>> protect_;  // by call: each page of its region
  std::vector<std::vector<std::uint32_t>> rank_;    // by call, by page: its place among the mapped ones
  std::vector<std::uint32_t> result_page_;          // by call: its first page in the results
  std::vector<std::uint64_t> seeds_;
  std::vector<CallSetup> setups_;
  std::vector<std::byte> pool_;  // the pages each call's are drawn from
  SharedMemory plan_;
  std::optional<SharedMemory> results_;  // sized by the calls' mapped pages, when they start
  std::byte* view_ = nullptr;            // where the child maps the calls' pages and stack
  std::size_t view_bytes_ = 0;
  std::unique_ptr<Child> child_;
};

// One thread's calls through the thunk, outside a batch, for calls on
// several threads at once: registers drawn anew for each call, the default
// floating-point state, and a stack of its own of KERNELPACK_STACK_BYTES
// with a guard below it. Made before the library is loaded; call() and
// kept() make no system call and allocate nothing.
class ThreadCaller {
 public:
  explicit ThreadCaller(std::uint64_t seed);  // throws SystemError
  ThreadCaller(const ThreadCaller&) = delete;
  ThreadCaller& operator=(const ThreadCaller&) = delete;
  ~ThreadCaller();
  kernel_status call(kernel_entry entry, void* const* args);
  // Whether the last call kept the whole callee-visible state and MXCSR's
  // status flags.
  bool kept() const;
  // The last call's state, in saved_bytes() bytes; and, in the parent, the
  // first rule the call that left a saved state broke.
  static std::size_t saved_bytes();
  void save(std::byte* to) const;
  static std::optional<std::string> fault(const std::byte* saved);

 private:
  struct State;
  std::unique_ptr<State> st_;
  std::uint64_t seed_;
  std::byte* stack_ = nullptr;
  std::size_t stack_bytes_ = 0;
};

}  // namespace kp::checker
