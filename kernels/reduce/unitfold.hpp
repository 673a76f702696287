// The sum over an axis of extent 1, shared by unitfold_128 and unitfold_40:
// sums[i] = +0.0 + values[i], by vector blocks in increasing order. The
// addition is carried out, never replaced by a copy: -0.0 becomes +0.0 and
// a signalling NaN comes out quiet.
#ifndef KERNELPACK_UNITFOLD_HPP
#define KERNELPACK_UNITFOLD_HPP

#include "kernelpack/kernel.hpp"

namespace kp {

// Straight-line over Blocks vector blocks; values and sums are aligned.
template <int Blocks>
inline void unitfold(const float* values, float* sums) {
  const f32x4 zero = kp::zero();  // made once, kept in a register
#pragma GCC unroll 32
  for (int k = 0; k < Blocks; ++k) {
    kp::store(sums + 4 * k, _mm_add_ps(zero, kp::load(values + 4 * k)));
  }
}

}  // namespace kp

#endif  // KERNELPACK_UNITFOLD_HPP
