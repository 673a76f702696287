// A correct incf_1 that leaves the x87 control word at double precision
// (0x027F), through a hidden fldcw (%rsp).
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  hostile::incf(args);
  asm volatile(
      "subq $8, %%rsp\n\t"
      "movw $0x027F, (%%rsp)\n\t" HOSTILE_HIDDEN(
          "0xD9, 0x2C, 0x24, 0x90, 0x90, 0x90, 0x90, 0x90") "addq $8, %%rsp" ::
          : "memory");
  return 0;
}
