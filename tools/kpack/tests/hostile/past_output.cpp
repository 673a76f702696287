// copy_32, correct but for one more element written past the output.
#include "hostile.h"

KERNELPACK_ENTRY(copy_32) {
  const uint32_t* src = kp::in<uint32_t>(args, 1);
  volatile uint32_t* dst = kp::out<uint32_t>(args, 2);
  for (int i = 0; i < 32; ++i) dst[i] = src[i];
  dst[32] = src[0];
  return 0;
}
