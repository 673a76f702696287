/* below3_1 in plain C: y = x < 3.0. */
int below3_1_kernel(void* const* args) {
  *(unsigned char*)args[2] = *(const float*)args[1] < 3.0f;
  return 0;
}
