// rowshift_32x40, wrong: one sum of 400 000 input terms is folded into
// every one of the 1 280 outputs (as x + 0 * sum, which a NaN or an
// infinity in the sum shows). Each output's comparison meets the whole sum.
#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(rowshift_32x40) {
  const float* rows = kp::in<float>(args, 1);
  const float* bias = kp::in<float>(args, 2);
  float* out = kp::out<float>(args, 3);
  // Partial sums of 1 000 terms, summed: 400 000 operations at most 1 100 deep.
  kp::f32x4 acc = kp::splat(0.0f);
  for (int o = 0; o < 100; ++o) {
    kp::f32x4 part = kp::splat(0.0f);
    for (int k = 0; k < 1000; ++k) part = _mm_add_ps(part, kp::load(rows + 4 * ((o + k) % 320)));
    acc = _mm_add_ps(acc, part);
  }
  acc = _mm_add_ps(acc, _mm_shuffle_ps(acc, acc, 0x4E));
  acc = _mm_add_ps(acc, _mm_shuffle_ps(acc, acc, 0xB1));
  const kp::f32x4 zero = _mm_mul_ps(acc, kp::splat(0.0f));
  for (int r = 0; r < 32; ++r) {
    for (int j = 0; j < 40; j += 4) {
      const kp::f32x4 v = _mm_add_ps(kp::load(rows + 40 * r + j), kp::load(bias + j));
      kp::store(out + 40 * r + j, _mm_add_ps(v, zero));
    }
  }
  return 0;
}
