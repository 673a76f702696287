// one_1: y = 1, whatever y held before; no buffer is read.
//
// Slots: named in catalog/kernels.def, numbered in kernelpack/slots.h.
#include "kernelpack/kernel.hpp"
#include "kernelpack/slots.h"

KERNELPACK_ENTRY(one_1) {
  *kp::out<int32_t>(args, KP_ONE_1_Y) = 1;
  return 0;
}
