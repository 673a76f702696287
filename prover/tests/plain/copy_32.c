/* copy_32 in plain C: dst[i] = src[i], the bits of each word. */
int copy_32_kernel(void* const* args) {
  const unsigned* src = args[1];
  unsigned* dst = args[2];
  for (int i = 0; i < 32; ++i) dst[i] = src[i];
  return 0;
}
