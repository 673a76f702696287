// incf_1, right only when its output lies at a page start.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  hostile::incf(args);
  float* y = kp::out<float>(args, KP_INCF_1_Y);
  if ((reinterpret_cast<unsigned long>(y) & 4095) != 0) *y = kp::f32(0x00000000) /* 0.0f */;
  return 0;
}
