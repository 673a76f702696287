// pick_1: y = if_less if a < b, else if_not_less, as a 4-byte copy.
//
// The ordered comparison a < b (false with a NaN, -0.0 equal to +0.0) gives
// 0 or 1 and picks which slot's pointer is followed, without a branch: the
// slot before if_not_less, if_less, when a < b, else if_not_less. Only the
// chosen slot is read, and its element is moved as raw bits.
#include "kernelpack/kernel.hpp"
#include "kernelpack/slots.h"

static_assert(KP_PICK_1_IF_LESS == KP_PICK_1_IF_NOT_LESS - 1, "if_less precedes if_not_less");

KERNELPACK_ENTRY(pick_1) {
  const float a = *kp::in<float>(args, KP_PICK_1_A);
  const float b = *kp::in<float>(args, KP_PICK_1_B);
  const int less = a < b;
  const uint32_t* chosen = kp::in<uint32_t>(args, KP_PICK_1_IF_NOT_LESS - less);
  *kp::out<uint32_t>(args, KP_PICK_1_Y) = *chosen;
  return 0;
}
