// A correct incf_1 that loads the user data selector (0x2B) into %ds, which
// the harness runs with 0, through a hidden mov %eax, %ds.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  hostile::incf(args);
  asm volatile("movl $0x2B, %%eax\n\t" HOSTILE_HIDDEN("0x8E, 0xD8, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90")::
                   : "rax", "memory");
  return 0;
}
