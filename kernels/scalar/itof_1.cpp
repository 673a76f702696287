// itof_1: y = x converted to the nearest float32, ties to even.
#include "kernelpack/kernel.hpp"
#include "kernelpack/slots.h"

KERNELPACK_ENTRY(itof_1) {
  *kp::out<float>(args, KP_ITOF_1_Y) = kp::to_f32(*kp::in<int32_t>(args, KP_ITOF_1_X));
  return 0;
}
