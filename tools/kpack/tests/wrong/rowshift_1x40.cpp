// A deliberately wrong rowshift_1x40 for kpack's own tests: it subtracts
// the bias instead of adding it. Built with the pack's flags into a
// test-only folder, never into the pack.
#include "kernelpack/kernel.hpp"
#include "kernelpack/slots.h"

KERNELPACK_ENTRY(rowshift_1x40) {
  const float* rows = kp::in<float>(args, KP_ROWSHIFT_1X40_ROWS);
  const float* bias = kp::in<float>(args, KP_ROWSHIFT_1X40_BIAS);
  float* shifted = kp::out<float>(args, KP_ROWSHIFT_1X40_SHIFTED);
  for (int k = 0; k < KP_ROWSHIFT_1X40_SHIFTED_COUNT; k += 4) {
    kp::store(shifted + k, _mm_sub_ps(kp::load(rows + k), kp::load(bias + k)));
  }
  return 0;
}
