#include "draw.h"

#include <bit>
#include <iterator>

namespace kp::prover::smt {

// Values a trial draws from: the floats where x86 and the definitions part
// (zeros of both signs, NaNs of both signs and several payloads, quiet and
// signalling, infinities, the conversions' limits, subnormals) and random bits.
std::uint64_t draw(std::mt19937_64& rng, int width) {
  static constexpr std::uint32_t kSpecial[] = {
      0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00000,
      0x7FC00001, 0xFFC12345, 0x7F800001, 0xFF812345, 0x00000001, 0x80000001, 0x007FFFFF, 0x7F7FFFFF,
      0xFF7FFFFF, 0x4F000000, 0xCF000000, 0xCF000001, 0x40000000, 0xC0000000, 0x3F000000, 0x00000002};
  const std::uint64_t r = rng();
  if (width != 32) return width >= 64 ? r : r & ((1ull << width) - 1);
  switch (r % 4) {
    case 0:
    case 1: return kSpecial[(r >> 8) % std::size(kSpecial)];
    case 2: {  // small integers and far magnitudes: where a regrouped sum rounds otherwise
      static constexpr float kScale[] = {1.0f, 1.0f, 16777216.0f, 0x1p-24f, 3.0f, 0x1p100f};
      const float f = static_cast<float>(static_cast<int>((r >> 8) % 17) - 8) * kScale[(r >> 16) % 6];
      return std::bit_cast<std::uint32_t>(f);
    }
    default: return static_cast<std::uint32_t>(r >> 16);
  }
}

}  // namespace kp::prover::smt
