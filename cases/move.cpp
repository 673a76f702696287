#include "cases.h"
#include "bits/bits.h"

namespace kp::cases {

using namespace bits;

std::vector<Case> move_cases() {
  // Patterns that float arithmetic or a conversion would change: signalling
  // NaNs of both signs, NaN payloads, -0, subnormals, and int32 words that
  // are NaNs as floats.
  constexpr std::uint32_t kPatterns[] = {
      0x7F800001, 0xFF800001, 0x7FBFFFFF, 0xFFA5A5A5, 0x7FC12345, 0xFFFFFFFF,
      0x80000000, 0x00000001, 0x807FFFFF, 0x7F800000, 0x3F800000, 0x12345678,
  };
  constexpr std::size_t kPatternCount = sizeof kPatterns / sizeof kPatterns[0];
  std::vector<Case> v;
  for (auto [name, count] : {std::pair{"copy_144", 144}, std::pair{"copy_32", 32}, std::pair{"copy_1", 1}}) {
    for (std::size_t p = 0; p < kPatternCount; ++p) {
      // Every element gets a pattern, rotated so that each block holds four
      // different ones and the last element differs from the first.
      Case c(name,
             "bit patterns arrive unchanged, starting with " + describe(kPatterns[p], catalog::Type::word));
      for (int i = 0; i < count; ++i) {
        const std::uint32_t bits = kPatterns[(p + i) % kPatternCount];
        c.at("src", i, bits).expect_at("dst", i, bits);
      }
      v.push_back(std::move(c));
    }
  }
  return v;
}

}  // namespace kp::cases
