// One step of the Adam update, written once for momentstep_40 (four-lane
// vectors) and momentstep_1 (one float32): the same expressions in the same
// order, so every element of the 40-element form has the bits of the
// one-element form run on that element alone.
//
// Once per call, in scalar, before any element:
//   one_minus_beta1 = 1.0 - beta1,  one_minus_beta2 = 1.0 - beta2,
//   correction = sqrt(1.0 - beta2_power) / (1.0 - beta1_power),
//   step_size = correction * learning_rate
// Then for each element, every operation rounded before the next:
//   m = (one_minus_beta1 * grad) + (beta1 * moment1)           -> moment1
//   v = (beta2 * moment2) + ((grad * grad) * one_minus_beta2)  -> moment2
//   denominator = sqrt(v) + epsilon
//   update = (step_size / denominator) * m
//   param = param - update
// (the same names as the definition, models/definitions.h).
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

// 1.0 - x: one_minus_beta1, one_minus_beta2 and the two powers' terms.
inline float one_minus(float x) { return f32(0x3F800000) /* 1.0f */ - x; }

// step_size = correction * learning_rate, correction =
// sqrt(1.0 - beta2_power) / (1.0 - beta1_power): the learning rate is
// multiplied in last.
inline float step_size(float beta2_power, float beta1_power, float learning_rate) {
  const float root = sqrt(one_minus(beta2_power));
  const float correction = root / one_minus(beta1_power);
  return correction * learning_rate;
}

// m = (one_minus_beta1 * grad) + (beta1 * moment1): both products rounded,
// then added.
template <class V>
inline V first_moment(V one_minus_beta1, V grad, V beta1, V moment1) {
  return add(mul(one_minus_beta1, grad), mul(beta1, moment1));
}

// v = (beta2 * moment2) + ((grad * grad) * one_minus_beta2): the square
// rounded first.
template <class V>
inline V second_moment(V beta2, V moment2, V grad, V one_minus_beta2) {
  return add(mul(beta2, moment2), mul(mul(grad, grad), one_minus_beta2));
}

// param - update, update = (step_size / denominator) * m, denominator =
// sqrt(v) + epsilon: the step size is divided by the denominator first and
// multiplied by the new first moment after.
template <class V>
inline V stepped_param(V param, V step_size, V v, V epsilon, V m) {
  const V denominator = add(sqrt(v), epsilon);
  const V update = mul(div(step_size, denominator), m);
  return sub(param, update);
}

}  // namespace kp::momentstep

#endif  // KERNELPACK_MOMENTSTEP_HPP
