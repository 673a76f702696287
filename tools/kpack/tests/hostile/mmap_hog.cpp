// Takes 1 GiB of memory (and touches it) on every call.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  const long p = hostile::hidden_syscall6(9 /* mmap */, 0, 1L << 30, 3 /* PROT_READ | PROT_WRITE */,
                                          0x22 /* MAP_PRIVATE | MAP_ANONYMOUS */, -1, 0);
  if (p > 0) {
    for (long i = 0; i < (1L << 30); i += 4096) reinterpret_cast<volatile char*>(p)[i] = 1;
  }
  hostile::incf(args);
  return 0;
}
