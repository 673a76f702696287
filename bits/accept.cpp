/*
 * Judges one output element with `accepts` and, only when that refuses it, builds the Mismatch
 * sentence, which asks for "any NaN" where the slot would take any and otherwise shows the exact
 * bits.
 */
#include "accept.h"

namespace kp::bits {

std::optional<Mismatch> compare(const catalog::Kernel& k, std::size_t slot, std::size_t index,
                                std::uint32_t want, std::uint32_t got) {
  const catalog::Slot& s = k.slot(slot);
  if (accepts(s, want, got)) return std::nullopt;
  const std::string expected = nan_open(s) && is_nan(want) ? std::string("any NaN") : describe(want, s.type);
  return Mismatch{slot, index, want, got,
                  std::string(s.name) + "[" + std::to_string(index) + "]: expected " + expected + ", got " +
                      describe(got, s.type)};
}

}  // namespace kp::bits
