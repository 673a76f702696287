// inci_1: y = x + 1, wrapping modulo 2^32 (2^31 - 1 gives -2^31).
#include "kernelpack/kernel.hpp"
#include "kernelpack/slots.h"

KERNELPACK_ENTRY(inci_1) {
  const uint32_t x = *kp::in<uint32_t>(args, KP_INCI_1_X);
  *kp::out<uint32_t>(args, KP_INCI_1_Y) = x + 1u;
  return 0;
}
