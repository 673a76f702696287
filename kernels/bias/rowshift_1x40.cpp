// rowshift_1x40: shifted[c] = rows[c] + bias[c] for one row of 40.
//
// Straight-line over the ten vector blocks in increasing order: load the
// bias block and the row block, add, store.
#include "kernelpack/kernel.hpp"
#include "kernelpack/slots.h"

KERNELPACK_ENTRY(rowshift_1x40) {
  const float* rows = kp::in<float>(args, KP_ROWSHIFT_1X40_ROWS);
  const float* bias = kp::in<float>(args, KP_ROWSHIFT_1X40_BIAS);
  float* shifted = kp::out<float>(args, KP_ROWSHIFT_1X40_SHIFTED);
#pragma GCC unroll 10
  for (int k = 0; k < 40; k += 4) {
    kp::store(shifted + k, _mm_add_ps(kp::load(bias + k), kp::load(rows + k)));
  }
  return 0;
}
