// The platform's rules: what x86-64 SSE does where IEEE 754 leaves the
// choice to the machine, spelled by their bits once. The kernels rely on
// them (their helpers in kernelpack/kernel.hpp name them), the reference
// models and the case tables compute with them, and the prover's terms
// stand for the instructions that follow them.
//
// Freestanding: constants and constexpr functions on bit patterns only, for
// kernels as much as for host code.
#ifndef KERNELPACK_PLATFORM_HPP
#define KERNELPACK_PLATFORM_HPP

#include <stdint.h>

namespace kp::platform {

// ---- float32 bit layout -------------------------------------------------------

inline constexpr uint32_t kSignBit = 0x80000000u;   // flipped by a negation (xorps)
inline constexpr uint32_t kQuietBit = 0x00400000u;  // set in a quiet NaN, clear in a signalling one

constexpr bool is_nan(uint32_t bits) { return (bits & 0x7FFFFFFFu) > 0x7F800000u; }

// ---- conversion of float32 to int32 (cvttss2si, cvttps2dq) -----------------

// Truncation toward zero for every value in [-2^31, 2^31); a NaN, either
// infinity and every value outside give the "integer indefinite", -2^31.
// There is no saturation.
inline constexpr uint32_t kBadConversionBits = 0x80000000u;
inline constexpr int32_t kBadConversion = -2147483647 - 1;   // -2^31
inline constexpr uint32_t kConversionLowBits = 0xCF000000u;  // -2^31, the lowest in range
inline constexpr uint32_t kConversionEndBits = 0x4F000000u;  // 2^31, the first above it

// ---- which NaN an operation returns --------------------------------------------

// An operation with no NaN operand that is invalid (inf - inf, 0 * inf,
// 0 / 0, sqrt of a negative) returns the default NaN: negative, quiet, no
// payload.
inline constexpr uint32_t kDefaultNanBits = 0xFFC00000u;

// An arithmetic operation (add, sub, mul, div, sqrt, scalar or packed) with
// a NaN operand returns that NaN quieted: its quiet bit set, sign and
// payload kept. With two NaNs, the first operand's (the destination's of the
// two-operand instruction: in addss a, b it is a's). Precondition: at least
// one operand is a NaN.
constexpr uint32_t nan_result(uint32_t first, uint32_t second) {
  return (is_nan(first) ? first : second) | kQuietBit;
}

// ---- the max step (maxss, maxps) --------------------------------------------------

// M(first, second) is first when first > second by an ordered comparison,
// else second, bit for bit: a NaN in either operand, or two zeros of any
// sign, give the second operand unchanged (a signalling NaN stays one).
// `T` is anything with an ordered `>`: float, or a model's symbolic value.
template <class T>
constexpr auto max_takes_first(const T& first, const T& second) {
  return first > second;
}

}  // namespace kp::platform

#endif  // KERNELPACK_PLATFORM_HPP
