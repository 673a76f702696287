// A correct incf_1 that leaves 1.0 on the x87 stack (a hidden fld1).
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  hostile::incf(args);
  asm volatile(HOSTILE_HIDDEN("0xD9, 0xE8, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90")::: "memory");
  return 0;
}
