/* rowpeak_32x40 in plain C: lane j of row r folds columns j, j + 4, ...
   from -3.4e38 by m = m > x ? m : x; then the four lanes the same way. */
int rowpeak_32x40_kernel(void* const* args) {
  const float* matrix = args[1];
  float* row_max = args[2];
  const float low = -3.40282347e+38f;
  for (int r = 0; r < 32; ++r) {
    float m[4] = {low, low, low, low};
    for (int col = 0; col < 40; col += 4) {
      for (int j = 0; j < 4; ++j) {
        const float x = matrix[40 * r + col + j];
        m[j] = m[j] > x ? m[j] : x;
      }
    }
    float t = low;
    for (int j = 0; j < 4; ++j) t = t > m[j] ? t : m[j];
    row_max[r] = t;
  }
  return 0;
}
