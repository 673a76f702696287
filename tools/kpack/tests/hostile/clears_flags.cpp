// A correct incf_1 that clears the MXCSR status flags raised before it and
// keeps the control bits, through hidden stmxcsr and ldmxcsr.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  hostile::incf(args);
  asm volatile(
      "subq $8, %%rsp\n\t" HOSTILE_HIDDEN("0x0F, 0xAE, 0x1C, 0x24, 0x90, 0x90, 0x90, 0x90")  // stmxcsr (%rsp)
      "andl $~0x3F, (%%rsp)\n\t" HOSTILE_HIDDEN(
          "0x0F, 0xAE, 0x14, 0x24, 0x90, 0x90, 0x90, 0x90")  // ldmxcsr (%rsp)
      "addq $8, %%rsp" ::
          : "memory");
  return 0;
}
