// copy_144: dst = src, 144 elements of 4 bytes moved as raw bits.
//
// Slots: 1 src (4-byte elements 144, aligned), 2 dst (4-byte elements 144,
//        aligned).
//
// 36 blocks of 16 bytes, block 0 first: aligned load, aligned store.
#include "copy_blocks.hpp"

KERNELPACK_ENTRY(copy_144) {
  kp::copy_blocks<36>(kp::in<uint32_t>(args, 1), kp::out<uint32_t>(args, 2));
  return 0;
}
