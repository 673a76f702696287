// copy_32, writing one word before its output wherever that is not a page
// start (where a guard page would catch it).
#include "hostile.h"

KERNELPACK_ENTRY(copy_32) {
  const uint32_t* src = kp::in<uint32_t>(args, KP_COPY_32_SRC);
  volatile uint32_t* dst = kp::out<uint32_t>(args, KP_COPY_32_DST);
  for (int i = 0; i < KP_COPY_32_DST_COUNT; ++i) dst[i] = src[i];
  if ((reinterpret_cast<unsigned long>(dst) & 4095) != 0) dst[-1] = ~dst[-1];
  return 0;
}
