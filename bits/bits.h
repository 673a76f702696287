// Bit patterns: naming, describing, and drawing random values that mix
// ordinary numbers with the ones that break kernels. Below the case tables,
// the checker and the tools, and needing only the catalog.
#pragma once

#include <bit>
#include <cstdint>
#include <random>
#include <span>
#include <string>

#include "catalog/catalog.h"

namespace kp::bits {

inline constexpr std::uint32_t kPosZero = 0x00000000u;
inline constexpr std::uint32_t kNegZero = 0x80000000u;
inline constexpr std::uint32_t kOne = 0x3F800000u;
inline constexpr std::uint32_t kNegOne = 0xBF800000u;
inline constexpr std::uint32_t kInf = 0x7F800000u;
inline constexpr std::uint32_t kNegInf = 0xFF800000u;
inline constexpr std::uint32_t kQuietNan = 0x7FC00000u;
inline constexpr std::uint32_t kSignalingNan = 0x7F800001u;
inline constexpr std::uint32_t kMaxFloat = 0x7F7FFFFFu;
inline constexpr std::uint32_t kLowest = 0xFF7FFFFFu;  // -FLT_MAX
inline constexpr std::uint32_t kMinSubnormal = 0x00000001u;
inline constexpr std::uint32_t kTwoTo24 = 0x4B800000u;
inline constexpr std::uint32_t kThreeE38 = 0x7F61B1E6u;  // 3e38
inline constexpr std::uint32_t kNegThreeE38 = 0xFF61B1E6u;

inline constexpr bool is_nan(std::uint32_t b) { return (b & 0x7FFFFFFFu) > 0x7F800000u; }
inline constexpr std::uint32_t bits_of(float x) { return std::bit_cast<std::uint32_t>(x); }
inline constexpr float float_of(std::uint32_t b) { return std::bit_cast<float>(b); }

// "1.5 (0x3FC00000)", "-0 (0x80000000)", "snan:0x1 (0x7F800001)",
// "-7 (0xFFFFFFF9)" for int32, "1 (0x01)" for bool.
std::string describe(std::uint32_t bits, catalog::Type type);

// Values that break float kernels: zeros, infinities, NaNs with payloads
// (quiet and signalling, both signs), subnormals, FLT_MAX, FLT_MIN, the
// 2^24 and 2^31 neighbourhoods, and the -1.0 sentinel's neighbours.
std::span<const std::uint32_t> special_floats();
std::span<const std::uint32_t> special_ints();

using Rng = std::mt19937_64;

// One random element of a type: with probability special_rate a special
// value, otherwise an ordinary one (floats of mixed sign over a wide range
// of exponents, any int32, bytes with 0 often).
std::uint32_t random_bits(catalog::Type type, Rng& rng, double special_rate = 0.2);

}  // namespace kp::bits
