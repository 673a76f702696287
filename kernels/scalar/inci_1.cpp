// inci_1: y = x + 1, wrapping modulo 2^32 (2^31 - 1 gives -2^31).
//
// Slots: 1 x (int32 1), 2 y (int32 1).
#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(inci_1) {
  const uint32_t x = *kp::in<uint32_t>(args, 1);
  *kp::out<uint32_t>(args, 2) = x + 1u;
  return 0;
}
