// A correct incf_1 that returns with r15 changed (its low byte only).
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  hostile::incf(args);
  asm volatile("xorb $1, %%r15b" ::: "memory");
  return 0;
}
