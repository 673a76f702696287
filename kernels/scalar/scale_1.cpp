// scale_1: y = x * 0.999, rounded once.
#include "kernelpack/kernel.hpp"
#include "kernelpack/slots.h"

KERNELPACK_ENTRY(scale_1) {
  const float x = *kp::in<float>(args, KP_SCALE_1_X);
  *kp::out<float>(args, KP_SCALE_1_Y) = x * kp::f32(0x3F7FBE77) /* 0.999f */;
  return 0;
}
