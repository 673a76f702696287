// unitfold_1 (NaN bits exact) as +0.0 + x, but any NaN as 0x7FC00000.
#include "kernelpack/kernel.hpp"
KERNELPACK_ENTRY(unitfold_1) {
  const __m128 x = _mm_load_ss(kp::in<float>(args, 1));
  const __m128 p = _mm_add_ss(_mm_setzero_ps(), x);
  const __m128 m = _mm_cmpunord_ss(p, p);
  _mm_store_ss(kp::out<float>(args, 2),
               _mm_or_ps(_mm_and_ps(m, _mm_set_ss(kp::f32(0x7FC00000))), _mm_andnot_ps(m, p)));
  return 0;
}
