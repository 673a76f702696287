// Divides an integer by zero.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  unsigned q;
  // The dividend EDX:EAX is 1 and ECX is 0, so divl faults, raising SIGFPE.
  asm volatile("xorl %%ecx, %%ecx\n\txorl %%edx, %%edx\n\tmovl $1, %%eax\n\tdivl %%ecx"
               : "=a"(q)
               :
               : "rcx", "rdx");
  *kp::out<unsigned>(args, KP_INCF_1_Y) = q;
  return 0;
}
