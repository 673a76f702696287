/* dot_40 in plain C: four running sums of products, lane j over i = j,
   j + 4, ..., then (((+0.0 + s0) + s1) + s2) + s3. */
int dot_40_kernel(void* const* args) {
  const float* lhs = args[1];
  const float* rhs = args[2];
  float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int i = 0; i < 40; i += 4) {
    for (int j = 0; j < 4; ++j) s[j] = s[j] + lhs[i + j] * rhs[i + j];
  }
  *(float*)args[3] = (((0.0f + s[0]) + s[1]) + s[2]) + s[3];
  return 0;
}
