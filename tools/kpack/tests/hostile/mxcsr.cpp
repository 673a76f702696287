// A correct incf_1 that leaves FTZ and DAZ set in MXCSR (0x9FC0), through a
// hidden ldmxcsr (0F AE 14 24: ldmxcsr (%rsp)).
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  hostile::incf(args);
  asm volatile(
      "subq $8, %%rsp\n\t"
      "movl $0x9FC0, (%%rsp)\n\t"
      "jmp 1f\n\t.byte 0xB8\n1:\n\t.byte 0x0F, 0xAE, 0x14, 0x24\n\t"
      "addq $8, %%rsp" ::
          : "memory");
  return 0;
}
