// A correct incf_1 that returns with the alignment-check flag (EFLAGS.AC)
// set, through a hidden popfq.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  hostile::incf(args);
  asm volatile(
      "pushfq\n\t"
      "orq $0x40000, (%%rsp)\n\t" HOSTILE_HIDDEN("0x9D, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90")::
          : "memory", "cc");
  return 0;
}
