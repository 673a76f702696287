// dot_40: dot = the sum of lhs[i] * rhs[i] over 40 elements, in four lane
// accumulators.
//
// Straight-line: ten rounded four-lane products, each added to one
// accumulator that stays in a register; then its four lanes are folded in
// scalar and the result is stored once.
#include "kernelpack/kernel.hpp"
#include "kernelpack/slots.h"

KERNELPACK_ENTRY(dot_40) {
  const float* lhs = kp::in<float>(args, KP_DOT_40_LHS);
  const float* rhs = kp::in<float>(args, KP_DOT_40_RHS);
  float* dot = kp::out<float>(args, KP_DOT_40_DOT);

  // Lane j: ((+0.0 + p[j]) + p[j + 4]) + ... + p[j + 36], blocks 0 to 9.
  kp::f32x4 s = kp::zero();
// Each product is rhs block times lhs block (the same bits as lhs times
// rhs); written in this order, the compiler loads the lhs block and takes
// the rhs block straight from memory as the operand of mulps.
#pragma GCC unroll 10
  for (int k = 0; k < 40; k += 4) {
    s = _mm_add_ps(s, _mm_mul_ps(kp::load(rhs + k), kp::load(lhs + k)));
  }

  // Across the lanes: (((+0.0 + s0) + s1) + s2) + s3.
  float t = kp::f32(0x00000000) /* +0.0f */ + kp::lane<0>(s);
  t = t + kp::lane<1>(s);
  t = t + kp::lane<2>(s);
  t = t + kp::lane<3>(s);
  _mm_store_ss(dot, _mm_set_ss(t));
  return 0;
}
