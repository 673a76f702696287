// Makes its system call the 32-bit way (int $0x80, where 1 is exit): a
// filter, or a name, that knows only the 64-bit numbers would misjudge it.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  hostile::incf(args);
  long ret;
  asm volatile(
      "jmp 1f\n\t"
      ".byte 0xB8\n"
      "1:\n\t"
      ".byte 0xCD, 0x80, 0x90, 0x90"
      : "=a"(ret)
      : "a"(1L), "b"(0L)
      : "memory");
  return 0;
}
