// copy_32: dst = src, 32 elements of 4 bytes moved as raw bits.
//
// Slots: 1 src (4-byte elements 32, aligned), 2 dst (4-byte elements 32,
//        aligned).
//
// 8 blocks of 16 bytes, block 0 first: aligned load, aligned store.
#include "copy_blocks.hpp"

KERNELPACK_ENTRY(copy_32) {
  kp::copy_blocks<8>(kp::in<uint32_t>(args, 1), kp::out<uint32_t>(args, 2));
  return 0;
}
