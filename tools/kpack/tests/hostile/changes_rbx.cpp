// A correct incf_1 that returns with rbx changed.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  hostile::incf(args);
  asm volatile("notq %%rbx" ::: "memory");
  return 0;
}
