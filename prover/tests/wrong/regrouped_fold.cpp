// dot_40 with its lanes folded as (s0 + s1) + (s2 + s3), not in order.
#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(dot_40) {
  const float* lhs = kp::in<float>(args, 1);
  const float* rhs = kp::in<float>(args, 2);
  kp::f32x4 s = kp::zero();
  for (int k = 0; k < 40; k += 4) s = _mm_add_ps(s, _mm_mul_ps(kp::load(lhs + k), kp::load(rhs + k)));
  const float low = (kp::f32(0) + kp::lane<0>(s)) + kp::lane<1>(s);
  const float high = kp::lane<2>(s) + kp::lane<3>(s);
  *kp::out<float>(args, 3) = low + high;
  return 0;
}
