// A deliberately wrong rowshift_1x40 for kpack's own tests: it subtracts
// the bias instead of adding it. Built with the pack's flags into a
// test-only folder, never into the pack.
#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(rowshift_1x40) {
  const float* rows = kp::in<float>(args, 1);
  const float* bias = kp::in<float>(args, 2);
  float* shifted = kp::out<float>(args, 3);
  for (int k = 0; k < 40; k += 4) {
    kp::store(shifted + k, _mm_sub_ps(kp::load(rows + k), kp::load(bias + k)));
  }
  return 0;
}
