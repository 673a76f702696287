// below3_1: y = 1 if x < 3.0, else 0; the comparison is ordered, so a NaN
// gives 0.
#include "kernelpack/kernel.hpp"
#include "kernelpack/slots.h"

KERNELPACK_ENTRY(below3_1) {
  const float x = *kp::in<float>(args, KP_BELOW3_1_X);
  *kp::out<uint8_t>(args, KP_BELOW3_1_Y) = x < kp::f32(0x40400000) /* 3.0f */;
  return 0;
}
