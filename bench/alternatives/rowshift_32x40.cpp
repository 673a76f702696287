// rowshift_32x40 row by row: the ten bias blocks stay in registers for the
// whole call and the rows go in order, so rows and shifted are read and
// written sequentially instead of one column pair at a time. Every element
// is still one addition, rows[r][c] + bias[c]: the bits cannot differ.
#include "alternative.hpp"
#include "kernelpack/slots.h"

KERNELPACK_ALTERNATIVE(rowshift_32x40) {
  const float* rows = kp::in<float>(args, KP_ROWSHIFT_32X40_ROWS);
  const float* bias = kp::in<float>(args, KP_ROWSHIFT_32X40_BIAS);
  float* shifted = kp::out<float>(args, KP_ROWSHIFT_32X40_SHIFTED);
  constexpr int kWidth = 40, kBlocks = 10;
  kp::f32x4 b[kBlocks];
#pragma GCC unroll 10
  for (int k = 0; k < kBlocks; ++k) b[k] = kp::load(bias + 4 * k);
#pragma GCC unroll 1
  for (int r = 0; r < 32; ++r) {
#pragma GCC unroll 10
    for (int k = 0; k < kBlocks; ++k) {
      kp::store(shifted + kWidth * r + 4 * k, _mm_add_ps(kp::load(rows + kWidth * r + 4 * k), b[k]));
    }
  }
  return 0;
}
