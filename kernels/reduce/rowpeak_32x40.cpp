// rowpeak_32x40: row_max[r] = the peak of row r of a 32 x 40 matrix, built
// from the max step M(r, x) = r if r > x, else x.
//
// One loop over the rows, in order. A row's ten vector blocks go through a
// four-lane max step into one accumulator that starts at L in every lane;
// then the four lanes are folded with scalar max steps from L and the result
// is stored. The result is always one operand, bit for bit: no arithmetic,
// so a signalling NaN stays signalling.
#include "kernelpack/kernel.hpp"
#include "kernelpack/slots.h"

namespace {

constexpr int kWidth = 40;  // floats per row
constexpr int kRows = 32;

// The start value L, the most negative finite float32: four lanes for the
// vector steps and one more for the scalar fold, read-only.
constexpr float kL = kp::f32(0xFF7FFFFF) /* -3.40282347e+38f */;
alignas(16) constexpr float kStart[5] = {kL, kL, kL, kL, kL};

}  // namespace

KERNELPACK_ENTRY(rowpeak_32x40) {
  const float* matrix = kp::in<float>(args, KP_ROWPEAK_32X40_MATRIX);
  float* row_max = kp::out<float>(args, KP_ROWPEAK_32X40_ROW_MAX);
  const float* start = kp::from_memory(kStart);
  const kp::f32x4 start_lanes = kp::load(start);          // L in all four lanes
  const kp::f32x4 start_scalar = _mm_load_ss(start + 4);  // L in lane 0

#pragma GCC unroll 1
  for (int r = 0; r < kRows; ++r) {
    const float* row = matrix + kWidth * r;
    // Lane j: M(...M(M(L, x[j]), x[j + 4])..., x[j + 36]), blocks 0 to 9,
    // the running value first.
    kp::f32x4 m = start_lanes;
#pragma GCC unroll 10
    for (int k = 0; k < kWidth; k += 4) m = kp::max_step(m, kp::load(row + k));

    // Across the lanes: M(M(M(M(L, m0), m1), m2), m3).
    kp::f32x4 t = kp::max_step_lane0(start_scalar, m);
    t = kp::max_step_lane0(t, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 1, 1, 1)));
    t = kp::max_step_lane0(t, _mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 2, 2, 2)));
    t = kp::max_step_lane0(t, _mm_shuffle_ps(m, m, _MM_SHUFFLE(3, 3, 3, 3)));
    _mm_store_ss(row_max + r, t);
  }
  return 0;
}
