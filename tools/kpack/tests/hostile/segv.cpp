// Reads address 0.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  int v;
  // Clearing eax clears all of rax, so the load's address is 0.
  asm volatile("xorl %%eax, %%eax\n\tmovl (%%rax), %0" : "=r"(v) : : "rax", "memory");
  *kp::out<int>(args, KP_INCF_1_Y) = v;
  return 0;
}
