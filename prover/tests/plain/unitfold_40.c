/* unitfold_40 in plain C: sums[i] = +0.0 + values[i]. */
int unitfold_40_kernel(void* const* args) {
  const float* values = args[1];
  float* sums = args[2];
  for (int i = 0; i < 40; ++i) sums[i] = 0.0f + values[i];
  return 0;
}
