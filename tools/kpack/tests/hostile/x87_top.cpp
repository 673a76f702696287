// A correct incf_1 that moves the top of the (empty) x87 stack: a hidden
// fincstp, after which every register is still empty.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  hostile::incf(args);
  asm volatile(HOSTILE_HIDDEN("0xD9, 0xF7, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90")::: "memory");
  return 0;
}
