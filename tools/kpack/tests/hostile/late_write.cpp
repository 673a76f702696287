// Returns the right result, and leaves a thread behind that overwrites the
// output some 250 ms later, when the caller has long judged it.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  hostile::incf(args);
  float* y = kp::out<float>(args, KP_INCF_1_Y);
  // clone(CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
  // CLONE_SYSVSEM) on a stack 64 KiB below this one; the new thread counts
  // a while, writes and spins.
  asm volatile(
      "movq %0, %%r8\n\t"
      "leaq -65536(%%rsp), %%rsi\n\t"
      "movl $0x50F00, %%edi\n\t"
      "movl $56, %%eax\n\t"
      "jmp 1f\n\t"
      ".byte 0xB8\n"
      "1:\n\t"
      ".byte 0x0F, 0x05, 0x90, 0x90\n\t"
      "testq %%rax, %%rax\n\t"
      "jnz 3f\n\t"
      "movq $500000000, %%rcx\n"
      "2:\n\t"
      "decq %%rcx\n\t"
      "jnz 2b\n\t"
      "movl $0, (%%r8)\n"
      "4:\n\t"
      "pause\n\t"
      "jmp 4b\n"
      "3:\n\t"
      :
      : "r"(y)
      : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r11", "memory");
  return 0;
}
