// unitfold_1 that skips the addition when the value compares equal to zero,
// so -0.0 comes out as -0.0.
#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(unitfold_1) {
  const float x = *kp::in<float>(args, 1);
  float* y = kp::out<float>(args, 2);
  if (__builtin_expect(x == kp::f32(0), 0)) {
    *y = x;
    kp::keep_memory_order();
    return 0;
  }
  *y = kp::f32(0) + x;
  return 0;
}
