// colsum_32x128: bias_grad[c] = sum over the 32 rows of out_grad[r][c].
//
// One pass down the rows, reading out_grad once, in order; each row's 32
// vector blocks go in increasing column order. The 32 running sums do not
// fit in the 16 vector registers: the sums of blocks 0-14 (columns 0-59)
// stay in 15 registers for the whole loop, which leaves one register for
// the block in flight; the sums of blocks 15-31 (columns 60-127) live in
// bias_grad itself and are loaded, added to and stored back on every row.
// Row 0 starts every sum as +0.0 plus its block and reads nothing from
// bias_grad; each sum's +0.0 is made in the register that then takes the
// sum (no register is kept for +0.0, so none of the 15 sums is spilled).
#include "kernelpack/kernel.hpp"
#include "kernelpack/slots.h"

namespace {

constexpr int kWidth = 128;  // floats per row
constexpr int kRows = 32;
constexpr int kBlocks = 32;       // vector blocks per row
constexpr int kInRegisters = 15;  // blocks whose running sums stay in registers

}  // namespace

KERNELPACK_ENTRY(colsum_32x128) {
  const float* out_grad = kp::in<float>(args, KP_COLSUM_32X128_OUT_GRAD);
  float* bias_grad = kp::out<float>(args, KP_COLSUM_32X128_BIAS_GRAD);
  kp::f32x4 s[kInRegisters];

  // Each column: ((+0.0 + row 0) + row 1) + ... + row 31, rows in order.
  // Row 0: every running sum is +0.0 plus the row's block, each +0.0 made
  // afresh where its sum goes.
#pragma GCC unroll 15
  for (int k = 0; k < kInRegisters; ++k) s[k] = _mm_add_ps(kp::hold(kp::zero()), kp::load(out_grad + 4 * k));
#pragma GCC unroll 17
  for (int k = kInRegisters; k < kBlocks; ++k) {
    kp::store(bias_grad + 4 * k, _mm_add_ps(kp::hold(kp::zero()), kp::load(out_grad + 4 * k)));
  }

  // Rows 1-31: each running sum plus the row's block.
#pragma GCC unroll 1
  for (int r = 1; r < kRows; ++r) {
    const float* row = out_grad + kWidth * r;
    // The sums in bias_grad are read back from it, not carried over in
    // registers from the previous row.
    kp::keep_memory_order();
#pragma GCC unroll 15
    for (int k = 0; k < kInRegisters; ++k) s[k] = _mm_add_ps(s[k], kp::load(row + 4 * k));
#pragma GCC unroll 17
    for (int k = kInRegisters; k < kBlocks; ++k) {
      // One block at a time: its sum is loaded, added to and stored back
      // before the next block's is loaded, so one register serves them all.
      kp::keep_memory_order();
      kp::store(bias_grad + 4 * k, _mm_add_ps(kp::load(bias_grad + 4 * k), kp::load(row + 4 * k)));
    }
  }

#pragma GCC unroll 15
  for (int k = 0; k < kInRegisters; ++k) kp::store(bias_grad + 4 * k, s[k]);
  return 0;
}
