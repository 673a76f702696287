// copy_1: dst = src, one element of 4 bytes (a one-element transpose).
//
// One 32-bit integer load and one 32-bit integer store: the element never
// passes through floating-point arithmetic, so every bit pattern arrives
// unchanged.
#include "kernelpack/kernel.hpp"
#include "kernelpack/slots.h"

KERNELPACK_ENTRY(copy_1) {
  *kp::out<uint32_t>(args, KP_COPY_1_DST) = *kp::in<uint32_t>(args, KP_COPY_1_SRC);
  return 0;
}
