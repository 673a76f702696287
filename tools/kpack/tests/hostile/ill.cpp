// Runs an undefined instruction (ud2, 0F 0B), hidden in a mov's operand.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  (void)args;
  asm volatile("jmp 1f\n\t.byte 0xB8\n1:\n\t.byte 0x0F, 0x0B, 0x90, 0x90");
  return 0;
}
