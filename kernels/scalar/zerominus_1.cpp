// zerominus_1: y = (+0.0) - x, a subtraction and not a sign flip: both zeros
// give +0.0.
//
// Slots: 1 x (float32 1), 2 y (float32 1).
#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(zerominus_1) {
  const float x = *kp::in<float>(args, 1);
  *kp::out<float>(args, 2) = kp::f32(0x00000000) /* +0.0f */ - x;
  return 0;
}
