// Calls of a kernel planned by the parent and made in a sandboxed child:
// the one layer every stage that calls a kernel goes through (the contract
// checks, the edge cases, the random trials, the golden vectors, kpack
// call).
//
// The parent writes each call's slots, where each buffer lies, the bytes
// around every buffer (drawn per call), the argument array's place and the
// floating-point state into memory the child sees read-only; the child lays
// the call out exactly so, calls, and leaves every slot, the bytes around
// it, the status and the floating-point state after the call in memory of
// its own. The parent judges against its own copy of the plan. Between and
// during the calls the child makes no system call: the kernel's inputs and
// the argument array are mapped read-only to it, and the harness writes
// them through a second mapping made before the library was loaded.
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

// Bytes checked before and after every buffer (as far as its page allows).
inline constexpr std::size_t kBoundsBytes = 64;

// Where a slot's buffer lies for one call.
enum class Place : std::uint8_t {
  page_start,  // at a page start, an inaccessible page just before it
  page_end,    // ending at an inaccessible page (as near as its alignment allows)
  between,     // kBoundsBytes + offset bytes into its mapping (offset < a page)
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

struct CallSetup {
  std::vector<SlotPlace> places;  // by slot - 1; a slot left out is at a page start
  ArgsAt args = ArgsAt::end_at_guard;
  ContextIs context = ContextIs::null;
  std::size_t unmapped_slot = 0;  // a slot pointing at an inaccessible page (0: none)
  FpState fp{};
};

// Every buffer somewhere else: at a page start, at a page end or in
// between, at an offset drawn from `rng` in steps of what the slot demands
// (16 bytes for an aligned slot, 4 for a 4-byte element, 1 for a bool).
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
  // A byte before or after a buffer that call i changed:
  // "slot 2 (y): byte 0 past its end was changed".
  std::optional<std::string> bounds_fault(std::size_t i) const;

 private:
  struct Layout;
  int serve(const SealedLibrary& lib);

  const catalog::Kernel& k_;
  std::size_t calls_;
  std::unique_ptr<Layout> layout_;
  std::vector<std::byte> given_;  // the parent's copy of the plan's regions
  std::vector<CallSetup> setups_;
  SharedMemory plan_, results_;
  std::unique_ptr<Child> child_;
};

}  // namespace kp::checker
