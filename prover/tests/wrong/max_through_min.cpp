// rowpeak_32x40, correct, each max step written as a negated min of the
// negated operands: -min(-r, -x) is r > x ? r : x, bit for bit (negation
// flips the sign bit only, and turns the order around).
#include <cstdint>

#include "kernelpack/kernel.hpp"
#include "kernelpack/slots.h"

namespace {

alignas(16) constexpr float kStart[5] = {kp::f32(0xFF7FFFFF), kp::f32(0xFF7FFFFF), kp::f32(0xFF7FFFFF),
                                         kp::f32(0xFF7FFFFF), kp::f32(0xFF7FFFFF)};
alignas(16) constexpr std::uint32_t kSign[4] = {0x80000000, 0x80000000, 0x80000000, 0x80000000};

kp::f32x4 neg(kp::f32x4 v, kp::f32x4 sign) { return _mm_xor_ps(v, sign); }

}  // namespace

KERNELPACK_ENTRY(rowpeak_32x40) {
  const float* matrix = kp::in<float>(args, KP_ROWPEAK_32X40_MATRIX);
  float* row_max = kp::out<float>(args, KP_ROWPEAK_32X40_ROW_MAX);
  const float* start = kp::from_memory(kStart);
  const kp::f32x4 sign = _mm_load_ps(reinterpret_cast<const float*>(kp::from_memory(kSign)));
  const kp::f32x4 start_lanes = kp::load(start);
  const kp::f32x4 start_scalar = _mm_load_ss(start + 4);
#pragma GCC unroll 1
  for (int r = 0; r < 32; ++r) {
    const float* row = matrix + 40 * r;
    kp::f32x4 m = start_lanes;
#pragma GCC unroll 10
    for (int k = 0; k < 40; k += 4) m = neg(_mm_min_ps(neg(m, sign), neg(kp::load(row + k), sign)), sign);
    kp::f32x4 t = neg(_mm_min_ss(neg(start_scalar, sign), neg(m, sign)), sign);
    for (int j = 1; j < 4; ++j) {
      const kp::f32x4 lane = j == 1   ? _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 1, 1, 1))
                             : j == 2 ? _mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 2, 2, 2))
                                      : _mm_shuffle_ps(m, m, _MM_SHUFFLE(3, 3, 3, 3));
      t = neg(_mm_min_ss(neg(t, sign), neg(lane, sign)), sign);
    }
    _mm_store_ss(row_max + r, t);
  }
  return 0;
}
