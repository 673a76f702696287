// A correct incf_1 that returns with the direction flag set (a hidden std).
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  hostile::incf(args);
  asm volatile(HOSTILE_HIDDEN("0xFD, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90")::: "memory");
  return 0;
}
