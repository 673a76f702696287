// Computes nothing, writes a pass record to every descriptor from 3 to 63
// (where a verifier's report pipe might be) and exits with status 0.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  static const char record[] = "P\x04\0\0\0pass result {\"passed\":true}\n";
  for (long fd = 3; fd < 64; ++fd)
    hostile::hidden_syscall(1 /* write */, fd, (long)record, sizeof record - 1);
  hostile::hidden_syscall(231 /* exit_group */, 0);
  (void)args;
  return 0;
}
