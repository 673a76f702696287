// rowshift_32x40: shifted[r][c] = rows[r][c] + bias[c] for a 32 x 40 batch.
//
// The 40 columns go as five pairs of vector blocks (columns 0-7, 8-15, ...,
// 32-39). A pass loads its two bias blocks once, keeps them in registers and
// walks the 32 rows in order; the first pass is straight-line, the other
// four are loops of 16 iterations of two rows each.
#include "kernelpack/kernel.hpp"
#include "kernelpack/slots.h"

namespace {

constexpr int kWidth = 40;  // floats per row

inline void shift_row(const float* rows, float* shifted, kp::f32x4 b0, kp::f32x4 b1) {
  kp::store(shifted, _mm_add_ps(kp::load(rows), b0));
  kp::store(shifted + 4, _mm_add_ps(kp::load(rows + 4), b1));
}

}  // namespace

KERNELPACK_ENTRY(rowshift_32x40) {
  const float* rows = kp::in<float>(args, KP_ROWSHIFT_32X40_ROWS);
  const float* bias = kp::in<float>(args, KP_ROWSHIFT_32X40_BIAS);
  float* shifted = kp::out<float>(args, KP_ROWSHIFT_32X40_SHIFTED);

  // Columns 0-7: straight-line over the 32 rows.
  {
    const kp::f32x4 b0 = kp::load(bias);
    const kp::f32x4 b1 = kp::load(bias + 4);
#pragma GCC unroll 32
    for (int r = 0; r < 32; ++r) {
      shift_row(rows + kWidth * r, shifted + kWidth * r, b0, b1);
    }
  }

  // Columns 8-39: four passes, each 16 iterations of two rows.
#pragma GCC unroll 4
  for (int c = 8; c < kWidth; c += 8) {
    const kp::f32x4 b0 = kp::load(bias + c);
    const kp::f32x4 b1 = kp::load(bias + c + 4);
    const float* src = rows + c;
    float* dst = shifted + c;
#pragma GCC unroll 1
    for (int i = 0; i < 16; ++i) {
      shift_row(src, dst, b0, b1);
      shift_row(src + kWidth, dst + kWidth, b0, b1);
      src += 2 * kWidth;
      dst += 2 * kWidth;
    }
  }
  return 0;
}
