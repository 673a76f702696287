// zerominus_1: y = (+0.0) - x, a subtraction and not a sign flip: both zeros
// give +0.0.
#include "kernelpack/kernel.hpp"
#include "kernelpack/slots.h"

KERNELPACK_ENTRY(zerominus_1) {
  const float x = *kp::in<float>(args, KP_ZEROMINUS_1_X);
  *kp::out<float>(args, KP_ZEROMINUS_1_Y) = kp::f32(0x00000000) /* +0.0f */ - x;
  return 0;
}
