// A deliberately faulty copy_1 for kpack's own tests: it reads its source
// through the context slot, which hosts may leave null, and so crashes.
#include "kernelpack/kernel.hpp"
#include "kernelpack/slots.h"

KERNELPACK_ENTRY(copy_1) {
  const uint32_t* src = kp::in<uint32_t>(args, 0 /* the context slot, not KP_COPY_1_SRC */);
  uint32_t* dst = kp::out<uint32_t>(args, KP_COPY_1_DST);
  dst[0] = src[0];
  return 0;
}
