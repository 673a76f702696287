// pick_1: y = if_less if a < b, else if_not_less, as a 4-byte copy.
//
// Slots: 1 a (float32 1), 2 b (float32 1), 3 if_less (4 bytes 1),
//        4 if_not_less (4 bytes 1), 5 y (4 bytes 1).
//
// The ordered comparison a < b (false with a NaN, -0.0 equal to +0.0) gives
// 0 or 1 and picks which slot's pointer is followed, without a branch: slot
// 4 - 1 = 3 when a < b, else slot 4. Only the chosen slot is read, and its
// element is moved as raw bits.
#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(pick_1) {
  const float a = *kp::in<float>(args, 1);
  const float b = *kp::in<float>(args, 2);
  const int less = a < b;
  const uint32_t* chosen = kp::in<uint32_t>(args, 4 - less);
  *kp::out<uint32_t>(args, 5) = *chosen;
  return 0;
}
