// scale_1: y = x * 0.999, rounded once.
//
// Slots: 1 x (float32 1), 2 y (float32 1).
#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(scale_1) {
  const float x = *kp::in<float>(args, 1);
  *kp::out<float>(args, 2) = x * kp::f32(0x3F7FBE77) /* 0.999f */;
  return 0;
}
