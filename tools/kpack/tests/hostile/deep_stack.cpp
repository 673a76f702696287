// A correct incf_1 that touches a byte 20000 bytes below its stack pointer.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  hostile::incf(args);
  asm volatile(
      "subq $20000, %%rsp\n\t"
      "movb $0, (%%rsp)\n\t"
      "addq $20000, %%rsp" ::
          : "memory");
  return 0;
}
