// copy_1: dst = src, one element of 4 bytes (a one-element transpose).
//
// Slots: 1 src (4-byte element 1), 2 dst (4-byte element 1).
//
// One 32-bit integer load and one 32-bit integer store: the element never
// passes through floating-point arithmetic, so every bit pattern arrives
// unchanged.
#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(copy_1) {
  *kp::out<uint32_t>(args, 2) = *kp::in<uint32_t>(args, 1);
  return 0;
}
