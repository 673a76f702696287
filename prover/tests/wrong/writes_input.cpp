// copy_1 that clears its source after copying it.
#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(copy_1) {
  uint32_t* src = const_cast<uint32_t*>(kp::in<uint32_t>(args, 1));
  *kp::out<uint32_t>(args, 2) = *src;
  *src = 0;
  return 0;
}
