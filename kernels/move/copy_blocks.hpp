// The block copy shared by copy_144 and copy_32: dst = src as raw bits.
// Straight-line over the 16-byte blocks in increasing order: one aligned
// load of block b into a register, then its aligned store, before block
// b + 1 is read. No value is interpreted, so every bit pattern (a
// signalling NaN included) arrives unchanged.
#ifndef KERNELPACK_COPY_BLOCKS_HPP
#define KERNELPACK_COPY_BLOCKS_HPP

#include "kernelpack/kernel.hpp"

namespace kp {

// Blocks blocks of four 4-byte elements; src and dst are aligned.
template <int Blocks>
inline void copy_blocks(const uint32_t* src, uint32_t* dst) {
#pragma GCC unroll 36
  for (int k = 0; k < Blocks; ++k) {
    kp::store_block(dst + 4 * k, kp::load_block(src + 4 * k));
  }
}

}  // namespace kp

#endif  // KERNELPACK_COPY_BLOCKS_HPP
