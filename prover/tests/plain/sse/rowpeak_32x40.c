/* rowpeak_32x40 with SSE intrinsics: each row's ten blocks through maxps
   into lanes that start at -3.4e38, then the lanes through maxss. */
#include <xmmintrin.h>

int rowpeak_32x40_kernel(void* const* args) {
  const float* matrix = args[1];
  float* row_max = args[2];
  const float low = -3.40282347e+38f;
  for (int r = 0; r < 32; ++r) {
    __m128 m = _mm_set1_ps(low);
    for (int col = 0; col < 40; col += 4) m = _mm_max_ps(m, _mm_load_ps(matrix + 40 * r + col));
    float lane[4];
    _mm_storeu_ps(lane, m);
    __m128 t = _mm_set_ss(low);
    for (int j = 0; j < 4; ++j) t = _mm_max_ss(t, _mm_set_ss(lane[j]));
    _mm_store_ss(row_max + r, t);
  }
  return 0;
}
