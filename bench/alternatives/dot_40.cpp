// dot_40 without the lanes' +0.0 start: the vector accumulator starts as
// the first product block, one add shorter. Under rounding to nearest
// +0.0 + p is p except that -0.0 becomes +0.0, so a lane sum can differ
// only as -0.0 where the defined one is +0.0 (every product of the lane a
// -0.0); the fold from +0.0 turns that -0.0 into +0.0 again, and adding a
// zero of either sign to a value that is never -0.0 changes nothing. NaN
// bits are left open. So the result has the bits of the defined order.
#include "alternative.hpp"
#include "kernelpack/slots.h"

KERNELPACK_ALTERNATIVE(dot_40) {
  const float* lhs = kp::in<float>(args, KP_DOT_40_LHS);
  const float* rhs = kp::in<float>(args, KP_DOT_40_RHS);
  float* dot = kp::out<float>(args, KP_DOT_40_DOT);
  // Lane j: p[j] + p[j + 4] + ... + p[j + 36], blocks 0 to 9 in order.
  kp::f32x4 s = _mm_mul_ps(kp::load(lhs), kp::load(rhs));
#pragma GCC unroll 9
  for (int k = 4; k < 40; k += 4) s = _mm_add_ps(s, _mm_mul_ps(kp::load(lhs + k), kp::load(rhs + k)));
  // Across the lanes: (((+0.0 + s0) + s1) + s2) + s3.
  const kp::f32x4 s1 = _mm_shuffle_ps(s, s, 0x55);
  const kp::f32x4 s2 = _mm_movehl_ps(s, s);
  const kp::f32x4 s3 = _mm_shuffle_ps(s, s, 0xFF);
  kp::f32x4 t = _mm_add_ss(kp::zero(), s);
  t = _mm_add_ss(t, s1);
  t = _mm_add_ss(t, s2);
  t = _mm_add_ss(t, s3);
  _mm_store_ss(dot, t);
  return 0;
}
