// centerscale_40: result[i] = (source[i] - shift) * multiplier[i] for 40
// elements; the difference is rounded before the multiplication.
//
// shift is read once with a 4-byte load and spread over four lanes; then,
// straight-line over the ten vector blocks in increasing order: load the
// source block, subtract, multiply by the multiplier block taken straight
// from memory, store.
#include "kernelpack/kernel.hpp"
#include "kernelpack/slots.h"

KERNELPACK_ENTRY(centerscale_40) {
  const float* shift_slot = kp::in<float>(args, KP_CENTERSCALE_40_SHIFT);
  const float* multiplier = kp::in<float>(args, KP_CENTERSCALE_40_MULTIPLIER);
  const float* source = kp::in<float>(args, KP_CENTERSCALE_40_SOURCE);
  float* result = kp::out<float>(args, KP_CENTERSCALE_40_RESULT);

  const kp::f32x4 shift = kp::splat(*shift_slot);
#pragma GCC unroll 10
  for (int k = 0; k < 40; k += 4) {
    const kp::f32x4 difference = _mm_sub_ps(kp::load(source + k), shift);
    kp::store(result + k, _mm_mul_ps(difference, kp::load(multiplier + k)));
  }
  // shift keeps its register to the last block, so that no multiplier block
  // is loaded into it in place of being the operand of the multiplication.
  kp::hold(shift);
  return 0;
}
