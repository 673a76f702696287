/* plus_1 in plain C: y = b + a. */
int plus_1_kernel(void* const* args) {
  const float a = *(const float*)args[1];
  const float b = *(const float*)args[2];
  *(float*)args[3] = b + a;
  return 0;
}
