// colsum_32x40, all ten column blocks at once: ten running sums stay in
// registers while one pass walks the rows in order, reading out_grad
// sequentially. Each column still adds its rows 0, 1, ..., 31 one after the
// other from +0.0, so the bits are those of the column-pair order; the ten
// sums are independent chains, so the adds overlap instead of waiting on
// two chains at a time.
#include "alternative.hpp"
#include "kernelpack/slots.h"

KERNELPACK_ALTERNATIVE(colsum_32x40) {
  const float* out_grad = kp::in<float>(args, KP_COLSUM_32X40_OUT_GRAD);
  float* bias_grad = kp::out<float>(args, KP_COLSUM_32X40_BIAS_GRAD);
  constexpr int kWidth = 40, kBlocks = 10;
  kp::f32x4 s[kBlocks];
  const kp::f32x4 zero = kp::zero();
  // Each column: ((+0.0 + row 0) + row 1) + ... + row 31, rows in order.
#pragma GCC unroll 10
  for (int k = 0; k < kBlocks; ++k) s[k] = _mm_add_ps(zero, kp::load(out_grad + 4 * k));
#pragma GCC unroll 1
  for (int r = 1; r < 32; ++r) {
    const float* row = out_grad + kWidth * r;
#pragma GCC unroll 10
    for (int k = 0; k < kBlocks; ++k) s[k] = _mm_add_ps(s[k], kp::load(row + 4 * k));
  }
#pragma GCC unroll 10
  for (int k = 0; k < kBlocks; ++k) kp::store(bias_grad + 4 * k, s[k]);
  return 0;
}
