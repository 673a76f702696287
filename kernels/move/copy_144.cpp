// copy_144: dst = src, 144 elements of 4 bytes moved as raw bits.
//
// Slots: 1 src (4-byte elements 144, aligned), 2 dst (4-byte elements 144,
//        aligned).
//
// Straight-line over the 36 blocks of 16 bytes in increasing order: one
// aligned load of block b into a register, then its aligned store, before
// block b + 1 is read. No value is interpreted, so every bit pattern (a
// signalling NaN included) arrives unchanged.
#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(copy_144) {
  const uint32_t* src = kp::in<uint32_t>(args, 1);
  uint32_t* dst = kp::out<uint32_t>(args, 2);
#pragma GCC unroll 36
  for (int k = 0; k < 144; k += 4) {
    kp::store_block(dst + k, kp::load_block(src + k));
  }
  return 0;
}
