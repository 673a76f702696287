// One step of the Adam update, written once for momentstep_40 (four-lane
// vectors) and momentstep_1 (one float32): the same expressions in the same
// order, so every element of the 40-element form has the bits of the
// one-element form run on that element alone.
//
// Once per call, in scalar, before any element:
//   a = 1.0 - beta1,  b = 1.0 - beta2,
//   s = (sqrt(1.0 - beta2_power) / (1.0 - beta1_power)) * learning_rate
// Then for each element, every operation rounded before the next:
//   m = (a * grad) + (beta1 * moment1)              -> moment1
//   v = (beta2 * moment2) + ((grad * grad) * b)     -> moment2
//   param = param - ((s / (sqrt(v) + epsilon)) * m)
// Square root and division are the full-precision instructions, never
// estimates.
#ifndef KERNELPACK_MOMENTSTEP_HPP
#define KERNELPACK_MOMENTSTEP_HPP

#include "kernelpack/kernel.hpp"

namespace kp::momentstep {

// The arithmetic of one lane type: float32 (scalar SSE) or four lanes.
inline float add(float x, float y) { return x + y; }
inline float sub(float x, float y) { return x - y; }
inline float mul(float x, float y) { return x * y; }
inline float div(float x, float y) { return x / y; }
// One sqrtss: the correctly rounded square root (kernels build with
// -fno-math-errno, so no library call is ever made for a negative x).
inline float sqrt(float x) { return __builtin_sqrtf(x); }

inline f32x4 add(f32x4 x, f32x4 y) { return _mm_add_ps(x, y); }
inline f32x4 sub(f32x4 x, f32x4 y) { return _mm_sub_ps(x, y); }
inline f32x4 mul(f32x4 x, f32x4 y) { return _mm_mul_ps(x, y); }
inline f32x4 div(f32x4 x, f32x4 y) { return _mm_div_ps(x, y); }
inline f32x4 sqrt(f32x4 x) { return _mm_sqrt_ps(x); }

// 1.0 - x, for a = 1.0 - beta1, b = 1.0 - beta2 and the two powers.
inline float one_minus(float x) { return f32(0x3F800000) /* 1.0f */ - x; }

// s = (d / e) * learning_rate, d = sqrt(1.0 - beta2_power),
// e = 1.0 - beta1_power: the learning rate is multiplied in last.
inline float step_factor(float beta2_power, float beta1_power, float learning_rate) {
  const float c = one_minus(beta2_power);
  const float d = sqrt(c);
  const float e = one_minus(beta1_power);
  const float f = d / e;
  return f * learning_rate;
}

// m = (a * grad) + (beta1 * moment1): both products rounded, then added.
template <class V>
inline V first_moment(V a, V grad, V beta1, V moment1) {
  return add(mul(a, grad), mul(beta1, moment1));
}

// v = (beta2 * moment2) + ((grad * grad) * b): the square rounded first.
template <class V>
inline V second_moment(V beta2, V moment2, V grad, V b) {
  return add(mul(beta2, moment2), mul(mul(grad, grad), b));
}

// param - ((s / (sqrt(v) + epsilon)) * m): s is divided by the denominator
// first and multiplied by the new first moment after.
template <class V>
inline V stepped_param(V param, V s, V v, V epsilon, V m) {
  const V q = add(sqrt(v), epsilon);
  const V r = div(s, q);
  const V u = mul(r, m);
  return sub(param, u);
}

}  // namespace kp::momentstep

#endif  // KERNELPACK_MOMENTSTEP_HPP
