// incf_1: y = x + 1.0, rounded once.
#include "kernelpack/kernel.hpp"
#include "kernelpack/slots.h"

KERNELPACK_ENTRY(incf_1) {
  const float x = *kp::in<float>(args, KP_INCF_1_X);
  *kp::out<float>(args, KP_INCF_1_Y) = x + kp::f32(0x3F800000) /* 1.0f */;
  return 0;
}
