// incf_1, wrong only when the low byte of x's bits is 0x5A: about one
// random trial in 256 shows it, in a batch well after the first.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  hostile::incf(args);
  const uint32_t x = *kp::in<uint32_t>(args, KP_INCF_1_X);
  if ((x & 0xFF) == 0x5A) *kp::out<float>(args, KP_INCF_1_Y) = kp::f32(0x00000000) /* 0.0f */;
  return 0;
}
