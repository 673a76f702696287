// copy_32: dst = src, 32 elements of 4 bytes moved as raw bits.
//
// 8 blocks of 16 bytes, block 0 first: aligned load, aligned store.
#include "copy_blocks.hpp"
#include "kernelpack/slots.h"

KERNELPACK_ENTRY(copy_32) {
  kp::copy_blocks<8>(kp::in<uint32_t>(args, KP_COPY_32_SRC), kp::out<uint32_t>(args, KP_COPY_32_DST));
  return 0;
}
