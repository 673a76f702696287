// scale_1 with its constant one ulp above 0.999f.
#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(scale_1) {
  *kp::out<float>(args, 2) = *kp::in<float>(args, 1) * kp::f32(0x3F7FBE78);
  return 0;
}
