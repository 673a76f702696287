// decay_1 bound to the maths library's older expf (GLIBC_2.2.5), not the
// version the catalog names.
#include "kernelpack/kernel.hpp"

extern "C" float expf_old(float);
__asm__(".symver expf_old,expf@GLIBC_2.2.5");

KERNELPACK_ENTRY(decay_1) {
  const float e = expf_old(-*kp::in<float>(args, 1));
  *kp::out<float>(args, 2) = e * kp::f32(0x3F599999) + kp::f32(0x3D4CCCCD);
  return 0;
}
