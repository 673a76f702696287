/* dot_40 with SSE intrinsics: four lane sums of rhs * lhs from +0.0, then
   (((+0.0 + s0) + s1) + s2) + s3. */
#include <xmmintrin.h>

int dot_40_kernel(void* const* args) {
  const float* lhs = args[1];
  const float* rhs = args[2];
  float* dot = args[3];
  __m128 s = _mm_setzero_ps();
  for (int k = 0; k < 40; k += 4) s = _mm_add_ps(s, _mm_mul_ps(_mm_load_ps(rhs + k), _mm_load_ps(lhs + k)));
  float lane[4];
  _mm_storeu_ps(lane, s);
  float t = 0.0f + lane[0];
  t = t + lane[1];
  t = t + lane[2];
  t = t + lane[3];
  _mm_store_ss(dot, _mm_set_ss(t));
  return 0;
}
