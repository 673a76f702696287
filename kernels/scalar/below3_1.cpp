// below3_1: y = 1 if x < 3.0, else 0; the comparison is ordered, so a NaN
// gives 0.
//
// Slots: 1 x (float32 1), 2 y (bool 1).
#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(below3_1) {
  const float x = *kp::in<float>(args, 1);
  *kp::out<uint8_t>(args, 2) = x < kp::f32(0x40400000) /* 3.0f */;
  return 0;
}
