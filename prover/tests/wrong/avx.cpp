// rowshift_1x40 compiled for AVX: the same sums in VEX encodings.
#include <immintrin.h>

#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(rowshift_1x40) __attribute__((target("avx")));
KERNELPACK_ENTRY(rowshift_1x40) {
  const float* rows = kp::in<float>(args, 1);
  const float* bias = kp::in<float>(args, 2);
  float* shifted = kp::out<float>(args, 3);
  for (int k = 0; k < 40; k += 4) {
    _mm_store_ps(shifted + k, _mm_add_ps(_mm_load_ps(rows + k), _mm_load_ps(bias + k)));
  }
  return 0;
}
