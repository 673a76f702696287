// A correct incf_1 that loads the user data selector (0x2B) into %fs, which
// also sets the %fs base to that descriptor's (0), through a hidden
// mov %eax, %fs.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  hostile::incf(args);
  asm volatile("movl $0x2B, %%eax\n\t" HOSTILE_HIDDEN("0x8E, 0xE0, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90")::
                   : "rax", "memory");
  return 0;
}
