// rowpeak_32x40 with the operands of each max step swapped: the same value
// except where a NaN or a pair of zeros meets the running maximum.
#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(rowpeak_32x40) {
  const float* m = kp::in<float>(args, 1);
  float* out = kp::out<float>(args, 2);
  for (int r = 0; r < 32; ++r) {
    kp::f32x4 acc = kp::splat(kp::f32(0xFF7FFFFF));
    for (int c = 0; c < 40; c += 4) acc = _mm_max_ps(kp::load(m + 40 * r + c), acc);
    kp::f32x4 t = _mm_set_ss(kp::f32(0xFF7FFFFF));
    t = _mm_max_ss(t, acc);
    t = _mm_max_ss(t, _mm_shuffle_ps(acc, acc, 0x55));
    t = _mm_max_ss(t, _mm_shuffle_ps(acc, acc, 0xAA));
    t = _mm_max_ss(t, _mm_shuffle_ps(acc, acc, 0xFF));
    _mm_store_ss(out + r, t);
  }
  return 0;
}
