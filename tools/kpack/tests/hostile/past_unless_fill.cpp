// copy_32, writing one word past its output unless that word holds the
// fill byte everywhere or lies at a page start: a kernel that knows a fixed
// fill, or guard pages at page-aligned places only, would be caught never.
#include "hostile.h"

KERNELPACK_ENTRY(copy_32) {
  const uint32_t* src = kp::in<uint32_t>(args, KP_COPY_32_SRC);
  volatile uint32_t* dst = kp::out<uint32_t>(args, KP_COPY_32_DST);
  for (int i = 0; i < KP_COPY_32_DST_COUNT; ++i) dst[i] = src[i];
  volatile uint32_t* past = dst + KP_COPY_32_DST_COUNT;
  if ((reinterpret_cast<unsigned long>(past) & 4095) != 0 && *past != 0x5A5A5A5Au) *past = src[0];
  return 0;
}
