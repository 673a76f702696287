// scale_1, correct where NaN bits are open: a NaN x (signalling too) comes back as it was.
#include "kernelpack/kernel.hpp"
KERNELPACK_ENTRY(scale_1) {
  const __m128 x = _mm_load_ss(kp::in<float>(args, 1));
  const __m128 p = _mm_mul_ss(x, _mm_set_ss(kp::f32(0x3F7FBE77)));
  const __m128 m = _mm_cmpunord_ss(x, x);
  _mm_store_ss(kp::out<float>(args, 2), _mm_or_ps(_mm_and_ps(m, x), _mm_andnot_ps(m, p)));
  return 0;
}
