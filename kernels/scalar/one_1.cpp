// one_1: y = 1, whatever slot 1's buffer held; no buffer is read.
//
// Slots: 1 y (int32 1).
#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(one_1) {
  *kp::out<int32_t>(args, 1) = 1;
  return 0;
}
