// copy_144: dst = src, 144 elements of 4 bytes moved as raw bits.
//
// 36 blocks of 16 bytes, block 0 first: aligned load, aligned store.
#include "copy_blocks.hpp"
#include "kernelpack/slots.h"

KERNELPACK_ENTRY(copy_144) {
  kp::copy_blocks<36>(kp::in<uint32_t>(args, KP_COPY_144_SRC), kp::out<uint32_t>(args, KP_COPY_144_DST));
  return 0;
}
