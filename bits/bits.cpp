/*
 * Renders bit patterns as text and draws random test values. Both functions branch on the slot's
 * type first: boolean and i32 finish inside the switch, while f32 and word leave it and share the
 * float path. The two special tables serve as spans for callers and as the pool that `random_bits`
 * picks from.
 */
#include "bits.h"

#include <cstdio>

namespace kp::bits {

std::string describe(std::uint32_t bits, catalog::Type type) {
  char buf[96];
  switch (type) {
    case catalog::Type::boolean:
      std::snprintf(buf, sizeof buf, "%u (0x%02X)", bits & 0xFFu, bits & 0xFFu);
      return buf;
    case catalog::Type::i32:
      std::snprintf(buf, sizeof buf, "%d (0x%08X)", static_cast<std::int32_t>(bits), bits);
      return buf;
    case catalog::Type::f32:
    case catalog::Type::word: break;
  }
  const char* sign = (bits & 0x80000000u) ? "-" : "";
  // NaNs are split on bit 22, the quiet bit, and the 22 bits below it are printed as the payload:
  // 0x7FC12345 gives "nan:0x12345 (0x7FC12345)".
  if (is_nan(bits)) {
    const bool quiet = bits & 0x00400000u;
    std::snprintf(buf, sizeof buf, "%s%s:0x%X (0x%08X)", sign, quiet ? "nan" : "snan", bits & 0x003FFFFFu,
                  bits);
  } else if ((bits & 0x7FFFFFFFu) == 0x7F800000u) {
    std::snprintf(buf, sizeof buf, "%sinf (0x%08X)", sign, bits);
  } else if ((bits & 0x7FFFFFFFu) == 0) {
    std::snprintf(buf, sizeof buf, "%s0 (0x%08X)", sign, bits);
  } else {
    // Only finite nonzero values get here; nine significant digits are enough to tell any two
    // floats apart.
    std::snprintf(buf, sizeof buf, "%.9g (0x%08X)", static_cast<double>(float_of(bits)), bits);
  }
  return buf;
}

namespace {

constexpr std::uint32_t kSpecialFloats[] = {
    0x00000000, 0x80000000,                          // +0, -0
    0x7F800000, 0xFF800000,                          // +inf, -inf
    0x7FC00000, 0xFFC00000, 0x7FC12345, 0xFFFFFFFF,  // quiet NaNs with payloads
    0x7F800001, 0xFF800001, 0x7FA5A5A5, 0x7FBFFFFF,  // signalling NaNs
    0x00000001, 0x80000001, 0x007FFFFF, 0x807FFFFF,  // subnormals
    0x00800000, 0x80800000,                          // +-FLT_MIN
    0x7F7FFFFF, 0xFF7FFFFF, 0x7F7FFFFE,              // +-FLT_MAX
    0x3F800000, 0xBF800000, 0xBF7FFFFF, 0xBF800001,  // 1, -1 and -1's neighbours
    0x4B800000, 0x4B7FFFFF, 0x4B800001, 0xCB800000,  // 2^24 neighbourhood
    0x4F000000, 0x4EFFFFFF, 0xCF000000, 0xCF000001,  // 2^31 neighbourhood
    0x3F000000, 0x40400000, 0x403FFFFF,              // 0.5, 3.0 and below
    0x34000000, 0x3F800001,                          // 2^-23, 1 + 2^-23
    0x7F61B1E6, 0xFF61B1E6,                          // +-3e38
};

constexpr std::uint32_t kSpecialInts[] = {
    0x00000000, 0x00000001, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0x80000001,
    0x01000000, 0x01000001, 0x01000003, 0x00FFFFFF, 0xFF000000, 0xFEFFFFFF,
    0x7FFFFFC0, 0x7FFFFFBF, 0x7FFFFF80, 0x00000014, 0xFFFFFFEC, 0x00000013,
};

}  // namespace

std::span<const std::uint32_t> special_floats() { return kSpecialFloats; }
std::span<const std::uint32_t> special_ints() { return kSpecialInts; }

// The special-or-ordinary choice is the first draw for every type. Adding, dropping or reordering
// a draw changes all values that follow from the same seed.
std::uint32_t random_bits(catalog::Type type, Rng& rng, double special_rate) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const bool special = unit(rng) < special_rate;
  switch (type) {
    case catalog::Type::boolean: {
      if (special) return (rng() & 1) ? 0u : 0xFFu;
      const std::uint32_t b = rng() & 0xFFu;
      // Zero comes up in half of these draws, plus 1 in 256 of the others.
      return (rng() & 1) ? 0u : b;
    }
    case catalog::Type::i32: {
      if (special) return kSpecialInts[rng() % std::size(kSpecialInts)];
      switch (rng() % 3) {
        case 0: return static_cast<std::uint32_t>(rng());
        // 4001 residues less 2000 give -2000 to 2000, both ends included.
        case 1: return static_cast<std::uint32_t>(static_cast<std::int32_t>(rng() % 4001) - 2000);
        // Runs up to 2^25 - 1, past 2^24, where a float starts to miss integers: 2^24 + 1 has no
        // float of its own.
        default: return static_cast<std::uint32_t>(rng() % 0x02000000u);
      }
    }
    case catalog::Type::f32:
    case catalog::Type::word: break;
  }
  if (special) return kSpecialFloats[rng() % std::size(kSpecialFloats)];
  // Ordinary: mostly exponents near 1 so sums and products stay finite and
  // show their roundings; sometimes any finite bit pattern.
  const std::uint32_t sign = (rng() & 1) ? 0x80000000u : 0u;
  const std::uint32_t mantissa = static_cast<std::uint32_t>(rng()) & 0x007FFFFFu;
  std::uint32_t exponent;
  if (rng() % 8 == 0) {
    // Gives 1 to 254, so exponent 0 (zeros, subnormals) and 255 (infinities, NaNs) stay out.
    exponent = 1 + static_cast<std::uint32_t>(rng() % 254);
  } else {
    // Gives 115 to 139, magnitudes from 2^-12 to just below 2^13.
    exponent = 127 - 12 + static_cast<std::uint32_t>(rng() % 25);
  }
  // The three fields do not overlap: sign 0, exponent 127 and mantissa 0x400000 make 0x3FC00000,
  // which is 1.5.
  return sign | (exponent << 23) | mantissa;
}

}  // namespace kp::bits
