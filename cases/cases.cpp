/*
 * Carries a case from table to verdict. The builders turn slot names into numbers and record
 * inputs and expectations; `apply` writes the inputs into a frame, and `miss` compares the frame's
 * outputs once the kernel has run. A mistake in a table, such as an unknown name, prints a line
 * and aborts while the table is being built.
 */
#include "cases.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bits/bits.h"

namespace kp::cases {
namespace {

std::size_t slot_of(const catalog::Kernel& k, std::string_view name) {
  const std::size_t slot = k.find_slot(name);
  // Slots count from 1, which leaves 0 to mean that the name was not found.
  if (slot == 0) {
    std::fprintf(stderr, "case table: %.*s has no slot %.*s\n", int(k.name.size()), k.name.data(),
                 int(name.size()), name.data());
    std::abort();
  }
  return slot;
}

// "Any NaN" is a promise that only a slot whose NaN bits are open makes;
// elsewhere a table gives the exact bits, a NaN's included.
void check_expectation(const catalog::Kernel& k, std::size_t slot, std::uint32_t want) {
  if (want != kAnyNan || bits::nan_open(k.slot(slot))) return;
  std::fprintf(stderr, "case table: %.*s slot %.*s has exact NaN bits; expect them, not any NaN\n",
               int(k.name.size()), k.name.data(), int(k.slot(slot).name.size()), k.slot(slot).name.data());
  std::abort();
}

}  // namespace

Case::Case(std::string_view kernel_name, std::string description)
    : kernel(catalog::find(kernel_name)), what(std::move(description)) {
  // Every builder dereferences `kernel`, so a null must stop here.
  if (kernel == nullptr) {
    std::fprintf(stderr, "case table: no kernel %.*s\n", int(kernel_name.size()), kernel_name.data());
    std::abort();
  }
}

Case& Case::fill(std::string_view slot, std::uint32_t bits) {
  fills.push_back({slot_of(*kernel, slot), bits});
  return *this;
}
Case& Case::at(std::string_view slot, std::size_t index, std::uint32_t bits) {
  elements.push_back({slot_of(*kernel, slot), index, bits});
  return *this;
}
Case& Case::expect_fill(std::string_view slot, std::uint32_t bits) {
  expect_all.push_back({slot_of(*kernel, slot), bits});
  check_expectation(*kernel, expect_all.back().slot, bits);
  return *this;
}
Case& Case::expect_at(std::string_view slot, std::size_t index, std::uint32_t bits) {
  expect.push_back({slot_of(*kernel, slot), index, bits});
  check_expectation(*kernel, expect.back().slot, bits);
  return *this;
}

// Read slots are zeroed so that nothing from an earlier case in the same frame leaks in. Fills
// must precede elements, or a fill would wipe out the single values set in its slot.
void Case::apply(host::Frame& frame) const {
  for (std::size_t k = 1; k <= kernel->arity(); ++k) {
    if (kernel->slot(k).read()) frame.fill(k, 0);
  }
  for (const Fill& f : fills) frame.fill(f.slot, f.bits);
  for (const Element& e : elements) frame.set(e.slot, e.index, e.bits);
}

// Both lists must hold: an `expect_at` adds to an `expect_fill` on the same slot and cannot make
// an exception to it.
std::optional<bits::Mismatch> Case::miss(const host::Frame& frame) const {
  for (const Fill& f : expect_all) {
    for (std::size_t i = 0; i < kernel->slot(f.slot).count; ++i) {
      if (auto m = bits::compare(*kernel, f.slot, i, f.bits, frame.get(f.slot, i))) return m;
    }
  }
  for (const Element& e : expect) {
    if (auto m = bits::compare(*kernel, e.slot, e.index, e.bits, frame.get(e.slot, e.index))) return m;
  }
  return std::nullopt;
}

// The tables are built on the first call and kept until the program ends, so references to them
// and pointers into them stay valid.
const std::vector<Case>& all() {
  static const std::vector<Case> cases = [] {
    std::vector<Case> v;
    for (auto&& group :
         {bias_cases(), reduce_cases(), loss_cases(), optim_cases(), move_cases(), scalar_cases()}) {
      v.insert(v.end(), group.begin(), group.end());
    }
    return v;
  }();
  return cases;
}

// Returns copies, and an empty vector rather than an abort when no case has that kernel name.
std::vector<Case> for_kernel(std::string_view kernel) {
  std::vector<Case> v;
  for (const Case& c : all()) {
    if (c.kernel->name == kernel) v.push_back(c);
  }
  return v;
}

}  // namespace kp::cases
