// rowshift_1x40: shifted[c] = rows[c] + bias[c] for one row of 40.
//
// Slots: 1 rows (float32 40, aligned), 2 bias (float32 40, aligned),
//        3 shifted (float32 40, aligned).
//
// Straight-line over the ten vector blocks in increasing order: load the
// bias block and the row block, add, store.
#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(rowshift_1x40) {
  const float* rows = kp::in<float>(args, 1);
  const float* bias = kp::in<float>(args, 2);
  float* shifted = kp::out<float>(args, 3);
#pragma GCC unroll 10
  for (int k = 0; k < 40; k += 4) {
    kp::store(shifted + k, _mm_add_ps(kp::load(bias + k), kp::load(rows + k)));
  }
  return 0;
}
