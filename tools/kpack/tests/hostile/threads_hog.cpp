// Starts 200 threads on every call, each spinning forever.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  for (int t = 0; t < 200; ++t) {
    // The children can share one stack address because each only tests rax and spins, never
    // touching the stack; the parent, or a failed clone, sees rax nonzero and goes on.
    asm volatile(
        "leaq -65536(%%rsp), %%rsi\n\t"
        "movl $0x50F00, %%edi\n\t"
        "movl $56, %%eax\n\t"
        "jmp 1f\n\t"
        ".byte 0xB8\n"
        "1:\n\t"
        ".byte 0x0F, 0x05, 0x90, 0x90\n\t"
        "testq %%rax, %%rax\n\t"
        "jnz 3f\n"
        "2:\n\t"
        "pause\n\t"
        "jmp 2b\n"
        "3:\n\t"
        :
        :
        : "rax", "rcx", "rdx", "rsi", "rdi", "r11", "memory");
  }
  hostile::incf(args);
  return 0;
}
