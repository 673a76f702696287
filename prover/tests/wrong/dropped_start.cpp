// colsum_32x40 that starts each column from row 0 instead of +0.0 + row 0.
#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(colsum_32x40) {
  const float* g = kp::in<float>(args, 1);
  float* out = kp::out<float>(args, 2);
  for (int c = 0; c < 40; c += 4) {
    kp::f32x4 s = kp::load(g + c);
    for (int r = 1; r < 32; ++r) s = _mm_add_ps(s, kp::load(g + 40 * r + c));
    kp::store(out + c, s);
  }
  return 0;
}
