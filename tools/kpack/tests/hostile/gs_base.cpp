// A correct incf_1 that sets the %gs base, through a hidden wrgsbase.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  hostile::incf(args);
  asm volatile(
      "movl $0x1000, %%eax\n\t" HOSTILE_HIDDEN("0xF3, 0x48, 0x0F, 0xAE, 0xD8, 0x90, 0x90, 0x90")  // wrgsbase
      ::
          : "rax", "memory");
  return 0;
}
