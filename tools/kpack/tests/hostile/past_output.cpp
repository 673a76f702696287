// copy_32, correct but for one more element written past the output.
#include "hostile.h"

KERNELPACK_ENTRY(copy_32) {
  const uint32_t* src = kp::in<uint32_t>(args, KP_COPY_32_SRC);
  volatile uint32_t* dst = kp::out<uint32_t>(args, KP_COPY_32_DST);
  for (int i = 0; i < KP_COPY_32_DST_COUNT; ++i) dst[i] = src[i];
  dst[KP_COPY_32_DST_COUNT] = src[0];
  return 0;
}
