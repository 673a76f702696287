// rowshift_32x40, correct, but for the size bound: a loop that builds
// terms none of which the table can share (each step has a constant of its
// own) until the table is full. Its prove shows the memory at the bound.
#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(rowshift_32x40) {
  const float* rows = kp::in<float>(args, 1);
  const float* bias = kp::in<float>(args, 2);
  float* out = kp::out<float>(args, 3);
  for (int k = 0; k < 120000; ++k) {
    const kp::f32x4 c = _mm_set1_ps(float(k));
    kp::f32x4 v = _mm_add_ps(kp::load(rows + 4 * (k % 320)), c);
    v = _mm_mul_ps(v, c);
    v = _mm_add_ps(v, c);
    v = _mm_mul_ps(v, c);
    asm volatile("" : : "x"(v));
  }
  for (int r = 0; r < 32; ++r) {
    for (int j = 0; j < 40; j += 4) {
      kp::store(out + 40 * r + j, _mm_add_ps(kp::load(rows + 40 * r + j), kp::load(bias + j)));
    }
  }
  return 0;
}
