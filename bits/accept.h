// The one rule that accepts a kernel's output element, and the one
// comparison built on it. Case tables, golden vectors, random trials,
// exhaustive sweeps and property tests all judge an element here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "bits.h"
#include "catalog/catalog.h"

namespace kp::bits {

// Whether a slot leaves the bits of a NaN result open: a written slot of
// float bits whose NaN rule is `open`. There any NaN is as good as another.
inline bool nan_open(const catalog::Slot& slot) {
  return slot.has_nan_rule() && slot.nan == catalog::NanBits::open;
}

// An output element is right when its bits are the ones its definition
// gives, or, where the slot leaves NaN bits open and the definition gives a
// NaN, when it is any NaN.
inline bool accepts(const catalog::Slot& slot, std::uint32_t want, std::uint32_t got) {
  return want == got || (nan_open(slot) && is_nan(want) && is_nan(got));
}

// An element that the rule refuses.
struct Mismatch {
  std::size_t slot;
  std::size_t index;
  std::uint32_t expected;
  std::uint32_t actual;
  std::string text;  // "bias_grad[3]: expected 1.5 (0x3FC00000), got 0 (0x00000000)"
};

// Element `index` of slot `slot` of kernel `k`: nothing when the rule
// accepts `got`, else the mismatch, described ("expected any NaN" where any
// would do).
std::optional<Mismatch> compare(const catalog::Kernel& k, std::size_t slot, std::size_t index,
                                std::uint32_t want, std::uint32_t got);

}  // namespace kp::bits
