// colsum_32x40: bias_grad[c] = sum over the 32 rows of out_grad[r][c].
//
// Straight-line code. The 40 columns go as five pairs of vector blocks
// (columns 0-7, 8-15, 16-23, 24-31, 32-39), in that order. A pair keeps its
// two running sums in registers while it walks down the rows, reading
// out_grad a column pair at a time, 160 bytes from one row to the next.
#include "kernelpack/kernel.hpp"
#include "kernelpack/slots.h"

namespace {

constexpr int kWidth = 40;  // floats per row
constexpr int kRows = 32;

// Columns c..c+7 of bias_grad from columns c..c+7 of out_grad.
[[gnu::always_inline]] inline void column_pair(const float* out_grad, float* bias_grad, int c) {
  const float* row = out_grad + c;
  // Each column: ((+0.0 + row 0) + row 1) + ... + row 31, rows in order.
  kp::f32x4 s0 = _mm_add_ps(kp::zero(), kp::load(row));
  kp::f32x4 s1 = _mm_add_ps(kp::zero(), kp::load(row + 4));
#pragma GCC unroll 31
  for (int r = 1; r < kRows; ++r) {
    row += kWidth;
    kp::keep_memory_order();  // row by row, first block then second
    s0 = _mm_add_ps(s0, kp::load(row));
    s1 = _mm_add_ps(s1, kp::load(row + 4));
  }
  kp::store(bias_grad + c, s0);
  kp::store(bias_grad + c + 4, s1);
}

}  // namespace

KERNELPACK_ENTRY(colsum_32x40) {
  const float* out_grad = kp::in<float>(args, KP_COLSUM_32X40_OUT_GRAD);
  float* bias_grad = kp::out<float>(args, KP_COLSUM_32X40_BIAS_GRAD);
  column_pair(out_grad, bias_grad, 0);
  column_pair(out_grad, bias_grad, 8);
  column_pair(out_grad, bias_grad, 16);
  column_pair(out_grad, bias_grad, 24);
  column_pair(out_grad, bias_grad, 32);
  return 0;
}
