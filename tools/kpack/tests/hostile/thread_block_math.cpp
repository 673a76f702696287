// A correct decay_1, a kernel that calls a maths function and so runs with
// its thread's own %fs base, that changes a word of its thread's control
// block (in a host: the pointer guard of the C library).
#include "hostile.h"

extern "C" float expf(float);

KERNELPACK_ENTRY(decay_1) {
  const float x = *kp::in<float>(args, KP_DECAY_1_X);
  const float e = expf(kp::f32(kp::bits(x) ^ 0x80000000u));
  *kp::out<float>(args, KP_DECAY_1_Y) = e * kp::f32(0x3F599999) /* 0.84999996f */ + kp::f32(0x3D4CCCCD);
  asm volatile("incq %%fs:0x30" ::: "memory");
  return 0;
}
