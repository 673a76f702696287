// decay_1 that calls the maths library's logf where its definition calls
// expf: the catalog names the one function each kernel may call.
#include "kernelpack/kernel.hpp"

extern "C" float logf(float);

KERNELPACK_ENTRY(decay_1) {
  const float e = logf(-*kp::in<float>(args, 1));
  *kp::out<float>(args, 2) = e * kp::f32(0x3F599999) + kp::f32(0x3D4CCCCD);
  return 0;
}
