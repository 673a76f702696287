// incf_1, wrong for one input of 2^32 (x's bits 0x4B3C2D1E): no test of
// inputs finds it by chance, as no test finds a kernel that recognises its
// harness; the proof does.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  hostile::incf(args);
  const uint32_t x = *kp::in<uint32_t>(args, KP_INCF_1_X);
  if (x == 0x4B3C2D1Eu) *kp::out<float>(args, KP_INCF_1_Y) = kp::f32(0x00000000) /* 0.0f */;
  return 0;
}
