// copy_32 that stores one vector block past the end of its output.
#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(copy_32) {
  const float* src = kp::in<float>(args, 1);
  float* dst = kp::out<float>(args, 2);
  for (int k = 0; k < 32; k += 4) kp::store(dst + k, kp::load(src + k));
  kp::store(dst + 32, kp::zero());
  return 0;
}
