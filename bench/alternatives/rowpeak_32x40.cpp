// rowpeak_32x40, four rows at a time: the four rows' lane accumulators are
// built as usual (L, then the row's ten blocks as new operands), transposed
// so that one vector holds lane j of all four rows, and folded with four
// vector max steps (L first, then lanes 0, 1, 2, 3 as new operands), which
// store the four row maxima with one 16-byte store. maxps is the max step
// lane by lane, so the bits are those of the row-at-a-time scalar fold.
#include "alternative.hpp"

#include <xmmintrin.h>
#include "kernelpack/slots.h"

KERNELPACK_ALTERNATIVE(rowpeak_32x40) {
  const float* matrix = kp::in<float>(args, KP_ROWPEAK_32X40_MATRIX);
  float* row_max = kp::out<float>(args, KP_ROWPEAK_32X40_ROW_MAX);
  const kp::f32x4 start = kp::splat(kp::f32(0xFF7FFFFF) /* -3.40282347e+38 */);
#pragma GCC unroll 1
  for (int r = 0; r < 32; r += 4) {
    kp::f32x4 m[4];
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      const float* row = matrix + 40 * (r + j);
      m[j] = start;
      // Lane j of the row: columns j, j + 4, ..., j + 36, in order.
#pragma GCC unroll 10
      for (int k = 0; k < 10; ++k) m[j] = kp::max_step(m[j], kp::load(row + 4 * k));
    }
    _MM_TRANSPOSE4_PS(m[0], m[1], m[2], m[3]);
    // Across the lanes: M(M(M(M(L, lane 0), lane 1), lane 2), lane 3).
    kp::f32x4 t = kp::max_step(start, m[0]);
    t = kp::max_step(t, m[1]);
    t = kp::max_step(t, m[2]);
    t = kp::max_step(t, m[3]);
    _mm_storeu_ps(row_max + r, t);
  }
  return 0;
}
