// rowshift_32x40, correct, near the prover's bounds: before the real work
// it runs a loop of most of the instructions the prover follows, building
// a large sum it then drops, of terms that the table cannot share.
#include "kernelpack/kernel.hpp"

constexpr int kSteps = 100000;

KERNELPACK_ENTRY(rowshift_32x40) {
  const float* rows = kp::in<float>(args, 1);
  const float* bias = kp::in<float>(args, 2);
  float* out = kp::out<float>(args, 3);
  kp::f32x4 acc = kp::splat(0.0f);
  for (int o = 0; o < kSteps / 1000; ++o) {
    kp::f32x4 part = kp::splat(0.0f);
    for (int k = 0; k < 1000; ++k) {
      // A constant of its own in each step: terms the table cannot share.
      const kp::f32x4 c = _mm_set1_ps(float(k + o));
      part = _mm_add_ps(part, _mm_mul_ps(_mm_add_ps(kp::load(rows + 4 * ((o + k) % 320)), c), c));
      asm volatile("" : "+x"(part));
    }
    acc = _mm_add_ps(acc, part);
  }
  asm volatile("" : : "x"(acc));
  for (int r = 0; r < 32; ++r) {
    for (int j = 0; j < 40; j += 4) {
      kp::store(out + 40 * r + j, _mm_add_ps(kp::load(rows + 40 * r + j), kp::load(bias + j)));
    }
  }
  return 0;
}
