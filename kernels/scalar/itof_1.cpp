// itof_1: y = x converted to the nearest float32, ties to even.
//
// Slots: 1 x (int32 1), 2 y (float32 1).
#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(itof_1) {
  *kp::out<float>(args, 2) = kp::to_f32(*kp::in<int32_t>(args, 1));
  return 0;
}
