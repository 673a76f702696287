// one_1: y = 1, whatever y held before; no buffer is read.
#include "kernelpack/kernel.hpp"
#include "kernelpack/slots.h"

KERNELPACK_ENTRY(one_1) {
  *kp::out<int32_t>(args, KP_ONE_1_Y) = 1;
  return 0;
}
