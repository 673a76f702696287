// plus_1: y = b + a, rounded once.
//
// Slots: 1 a (float32 1), 2 b (float32 1), 3 y (float32 1).
#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(plus_1) {
  const float a = *kp::in<float>(args, 1);
  const float b = *kp::in<float>(args, 2);
  *kp::out<float>(args, 3) = b + a;
  return 0;
}
