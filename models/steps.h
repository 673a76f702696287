// The one-element step computations and the two conversions, as plain
// scalar C++: the reference arithmetic of the scalar kernels, written once
// so that the registered models and the all-inputs sweep share it.
#pragma once

#include <cmath>
#include <cstdint>

#include "scalar_ops.h"

namespace kp::models::steps {

// int-to-float conversion: the nearest float32, ties to even.
inline float int_to_float(std::int32_t x) { return static_cast<float>(x); }

// float-to-int conversion: truncation toward zero for -2^31 <= v < 2^31;
// NaN, both infinities and everything outside give -2^31.
inline std::int32_t float_to_int(float v) {
  if (v >= f32(0xCF000000) /* -2^31 */ && v < f32(0x4F000000) /* 2^31 */) {
    return static_cast<std::int32_t>(v);
  }
  return INT32_MIN;
}

// (expf(-x) * 0.84999996) + 0.05; -x is an exact negation.
inline float decay(float x) {
  const float e = std::exp(-x);
  const float p = e * f32(0x3F599999) /* 0.84999996f */;
  return p + f32(0x3D4CCCCD) /* 0.05f */;
}
inline float scale(float x) { return x * f32(0x3F7FBE77) /* 0.999f */; }
inline float incf(float x) { return x + f32(0x3F800000) /* 1.0f */; }
inline float plus(float a, float b) { return b + a; }
inline float zerominus(float x) { return f32(0x00000000) /* +0.0f */ - x; }
inline std::int32_t inci(std::int32_t x) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(x) + 1u);
}

// fmodf(float(x), 20.0) == 0. The remainder of a floating division is
// exact, so it is zero exactly when the converted whole number is a
// multiple of 20: taken here in 64-bit integers (|float(x)| <= 2^31), which
// checks the maths library's remainder as well as the kernel.
inline bool period20(std::int32_t x) {
  const auto whole = static_cast<std::int64_t>(int_to_float(x));
  return whole % 20 == 0;
}

// Ordered: false when either is NaN; -0.0 is not below +0.0.
inline bool pick_less(float a, float b) { return a < b; }
inline bool below3(float x) { return x < f32(0x40400000) /* 3.0f */; }
inline bool invert(std::uint8_t x) { return x == 0; }

}  // namespace kp::models::steps
