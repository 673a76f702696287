// A correct below3_1 that branches on its input instead of using setcc:
// both sides are followed, so it is proven like the shipped one.
#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(below3_1) {
  const float x = *kp::in<float>(args, 1);
  bool* y = kp::out<bool>(args, 2);
  if (x < kp::f32(0x40400000)) {
    *y = true;
    kp::keep_memory_order();
    return 0;
  }
  *y = false;
  return 0;
}
