// colsum_32x40 summing its 32 rows as a pairwise tree.
#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(colsum_32x40) {
  const float* g = kp::in<float>(args, 1);
  float* out = kp::out<float>(args, 2);
  for (int c = 0; c < 40; c += 4) {
    kp::f32x4 v[32];
    for (int r = 0; r < 32; ++r) v[r] = kp::load(g + 40 * r + c);
    for (int n = 32; n > 1; n /= 2) {
      // Rising i lets each pass work in place: v[i] is written after elements 2i and 2i + 1 are
      // read, so no later pair is overwritten.
      for (int i = 0; i < n / 2; ++i) v[i] = _mm_add_ps(v[2 * i], v[2 * i + 1]);
    }
    kp::store(out + c, _mm_add_ps(kp::zero(), v[0]));
  }
  return 0;
}
