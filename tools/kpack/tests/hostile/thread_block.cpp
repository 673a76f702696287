// A correct incf_1 that changes a word of its thread's control block
// through %fs (in a host: the pointer guard of the C library).
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  hostile::incf(args);
  asm volatile("incq %%fs:0x30" ::: "memory");
  return 0;
}
