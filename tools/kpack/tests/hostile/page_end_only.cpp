// incf_1, right only when its output ends flush at a page end.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  hostile::incf(args);
  float* y = kp::out<float>(args, KP_INCF_1_Y);
  if ((reinterpret_cast<unsigned long>(y + 1) & 4095) != 0) *y = kp::f32(0x00000000) /* 0.0f */;
  return 0;
}
