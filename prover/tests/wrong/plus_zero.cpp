// scale_1 as x * 0.999f + 0.0f: +0.0 where the product is -0.0.
#include "kernelpack/kernel.hpp"
KERNELPACK_ENTRY(scale_1) {
  const __m128 x = _mm_load_ss(kp::in<float>(args, 1));
  const __m128 p = _mm_mul_ss(x, _mm_set_ss(kp::f32(0x3F7FBE77)));
  _mm_store_ss(kp::out<float>(args, 2), _mm_add_ss(p, _mm_setzero_ps()));
  return 0;
}
