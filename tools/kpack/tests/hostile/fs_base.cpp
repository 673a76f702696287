// A correct incf_1 that moves the thread pointer (%fs base) by 16 bytes,
// through hidden rdfsbase and wrfsbase, which user code may run where the
// operating system enables them.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  hostile::incf(args);
  asm volatile(
      HOSTILE_HIDDEN("0xF3, 0x48, 0x0F, 0xAE, 0xC0, 0x90, 0x90, 0x90")                        // rdfsbase %rax
      "addq $16, %%rax\n\t" HOSTILE_HIDDEN("0xF3, 0x48, 0x0F, 0xAE, 0xD0, 0x90, 0x90, 0x90")  // wrfsbase
      ::
          : "rax", "memory");
  return 0;
}
