// incf_1: y = x + 1.0, rounded once.
//
// Slots: 1 x (float32 1), 2 y (float32 1).
#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(incf_1) {
  const float x = *kp::in<float>(args, 1);
  *kp::out<float>(args, 2) = x + kp::f32(0x3F800000) /* 1.0f */;
  return 0;
}
