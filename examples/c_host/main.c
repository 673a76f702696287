/*
 * A host in C: loads a few kernels of an installed pack with dlopen and
 * calls them through the named-slot structs of kernelpack/slots.h, then
 * checks each result against the same arithmetic written here in plain C.
 *
 *   kernelpack_c_host PLUGIN_DIR
 *
 * Needs only the installed headers (kernelpack/contract.h and
 * kernelpack/slots.h) and the libraries. Prints one line per kernel and
 * exits 0 when every result matches bit for bit, 1 otherwise.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kernelpack/contract.h"
#include "kernelpack/slots.h"

static const char* plugin_dir;
static int failures;

/* Loads dir/<library> and returns its entry, or exits. The library stays
 * loaded until the program ends. */
static kernel_entry load(const char* library, const char* entry) {
  char path[4096];
  if (snprintf(path, sizeof path, "%s/%s", plugin_dir, library) >= (int)sizeof path) {
    fprintf(stderr, "path too long\n");
    exit(2);
  }
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    exit(2);
  }
  void* symbol = dlsym(handle, entry);
  if (symbol == NULL) {
    fprintf(stderr, "%s has no %s\n", path, entry);
    exit(2);
  }
  kernel_entry e;
  memcpy(&e, &symbol, sizeof e);
  return e;
}

/* 16-byte aligned memory for the vector slots, filled with junk so that an
 * output the kernel fails to write shows. */
static void* buffer(size_t count) {
  void* p = aligned_alloc(16, (count * 4 + 15) / 16 * 16);
  if (p == NULL) exit(2);
  memset(p, 0xA5, count * 4);
  return p;
}

static unsigned bits_of(float x) {
  unsigned u;
  memcpy(&u, &x, sizeof u);
  return u;
}

static void check(const char* kernel, const float* got, const float* want, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (bits_of(got[i]) != bits_of(want[i])) {
      printf("%s: element %zu is 0x%08X, expected 0x%08X\n", kernel, i, bits_of(got[i]), bits_of(want[i]));
      ++failures;
      return;
    }
  }
  printf("%s: %zu elements match\n", kernel, n);
}

/* Inputs: both signs and magnitudes from 2^-12 to 2^7, so that the order
 * of the additions shows in the rounding. Exact in float32. */
static float sample(unsigned i) {
  const float mag = (float)((i * 2654435761u) >> 20) / 4096.0f * (float)(1u << (i % 8));
  return (i % 3 == 0) ? -mag : mag;
}

/* bias_grad[c]: +0.0 plus the column, row by row. */
static void colsum_32x40(void) {
  const int rows = 32, cols = 40;
  float* out_grad = buffer(KP_COLSUM_32X40_OUT_GRAD_COUNT);
  float* bias_grad = buffer(KP_COLSUM_32X40_BIAS_GRAD_COUNT);
  float want[40];
  for (int i = 0; i < rows * cols; ++i) out_grad[i] = sample((unsigned)i);
  for (int c = 0; c < cols; ++c) {
    float s = 0.0f + out_grad[c];
    for (int r = 1; r < rows; ++r) s = s + out_grad[r * cols + c];
    want[c] = s;
  }
  kernel_entry e = load(KP_COLSUM_32X40_LIBRARY, KP_COLSUM_32X40_ENTRY);
  kp_colsum_32x40_call(e, &(struct kp_colsum_32x40_args){.out_grad = out_grad, .bias_grad = bias_grad});
  check("colsum_32x40", bias_grad, want, 40);
  free(out_grad);
  free(bias_grad);
}

/* dot: four lane sums from +0.0, then +0.0 + s0 + s1 + s2 + s3. */
static void dot_40(void) {
  float* lhs = buffer(KP_DOT_40_LHS_COUNT);
  float* rhs = buffer(KP_DOT_40_RHS_COUNT);
  float dot = 0.0f;
  for (int i = 0; i < 40; ++i) {
    lhs[i] = sample((unsigned)i + 7);
    rhs[i] = sample((unsigned)i * 5 + 1);
  }
  float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int i = 0; i < 40; ++i) {
    const float p = lhs[i] * rhs[i];
    lane[i % 4] = lane[i % 4] + p;
  }
  const float want = (((0.0f + lane[0]) + lane[1]) + lane[2]) + lane[3];
  kernel_entry e = load(KP_DOT_40_LIBRARY, KP_DOT_40_ENTRY);
  kp_dot_40_call(e, &(struct kp_dot_40_args){.lhs = lhs, .rhs = rhs, .dot = &dot});
  check("dot_40", &dot, &want, 1);
  free(lhs);
  free(rhs);
}

/* y = if_less when a < b (ordered: false with a NaN), else if_not_less. */
static void pick_1(void) {
  kernel_entry e = load(KP_PICK_1_LIBRARY, KP_PICK_1_ENTRY);
  const float nan = __builtin_nanf("");
  const float a[] = {1.0f, 2.0f, -0.0f, nan};
  const float b[] = {2.0f, 1.0f, 0.0f, 1.0f};
  for (int t = 0; t < 4; ++t) {
    const float if_less = 10.0f, if_not_less = 20.0f;
    float y = 0.0f;
    kp_pick_1_call(e, &(struct kp_pick_1_args){.a = &a[t],
                                               .b = &b[t],
                                               .if_less = &if_less,
                                               .if_not_less = &if_not_less,
                                               .y = &y});
    const float want = a[t] < b[t] ? if_less : if_not_less;
    check("pick_1", &y, &want, 1);
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PLUGIN_DIR\n", argv[0]);
    return 2;
  }
  plugin_dir = argv[1];
  colsum_32x40();
  dot_40();
  pick_1();
  return failures == 0 ? 0 : 1;
}
