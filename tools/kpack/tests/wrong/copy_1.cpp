// A deliberately faulty copy_1 for kpack's own tests: it reads its source
// through the context slot, which hosts may leave null, and so crashes.
#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(copy_1) {
  const uint32_t* src = kp::in<uint32_t>(args, 0);
  uint32_t* dst = kp::out<uint32_t>(args, 2);
  dst[0] = src[0];
  return 0;
}
