// colsum_32x128 with every running sum in a register: two passes down the
// rows, each over one half of the columns (16 blocks, 16 registers), so no
// sum goes through bias_grad. Each column still adds its rows 0, 1, ..., 31
// one after the other from +0.0: the same bits as the single pass that
// keeps 17 of its sums in bias_grad.
#include "alternative.hpp"
#include "kernelpack/slots.h"

KERNELPACK_ALTERNATIVE(colsum_32x128) {
  const float* out_grad = kp::in<float>(args, KP_COLSUM_32X128_OUT_GRAD);
  float* bias_grad = kp::out<float>(args, KP_COLSUM_32X128_BIAS_GRAD);
  constexpr int kWidth = 128, kBlocks = 16;  // blocks per half row
#pragma GCC unroll 1
  for (int half = 0; half < 2; ++half) {
    const float* col = out_grad + 4 * kBlocks * half;
    kp::f32x4 s[kBlocks];
    // Each column: ((+0.0 + row 0) + row 1) + ... + row 31, rows in order.
#pragma GCC unroll 16
    for (int k = 0; k < kBlocks; ++k) s[k] = _mm_add_ps(kp::zero(), kp::load(col + 4 * k));
#pragma GCC unroll 1
    for (int r = 1; r < 32; ++r) {
      const float* row = col + kWidth * r;
#pragma GCC unroll 16
      for (int k = 0; k < kBlocks; ++k) s[k] = _mm_add_ps(s[k], kp::load(row + 4 * k));
    }
#pragma GCC unroll 16
    for (int k = 0; k < kBlocks; ++k) kp::store(bias_grad + 4 * kBlocks * half + 4 * k, s[k]);
  }
  return 0;
}
