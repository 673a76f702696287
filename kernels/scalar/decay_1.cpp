// decay_1: y = (expf(-x) * 0.84999996) + 0.05.
//
// -x is formed by flipping the sign bit (exact, zeros and NaNs included);
// expf is the system maths library's, called once; then one multiplication
// and one addition, each rounded once.
#include "kernelpack/kernel.hpp"
#include "kernelpack/slots.h"

extern "C" float expf(float);

KERNELPACK_ENTRY(decay_1) {
  const float x = *kp::in<float>(args, KP_DECAY_1_X);
  const float n = kp::f32(kp::bits(x) ^ 0x80000000u);
  const float e = expf(n);
  const float p = e * kp::f32(0x3F599999) /* 0.84999996f */;
  *kp::out<float>(args, KP_DECAY_1_Y) = p + kp::f32(0x3D4CCCCD) /* 0.05f */;
  return 0;
}
