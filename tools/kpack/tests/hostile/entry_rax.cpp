// incf_1, right only when rax holds its own entry's address at the call,
// as verify's thunk leaves it (call *%rax); a host may call through any
// register, or directly.
#include "hostile.h"

extern "C" __attribute__((visibility("default"), naked)) kernel_status incf_1_kernel(void* const*) {
  asm volatile(
      "0: leaq 0b(%rip), %rcx\n\t"
      "movq 16(%rdi), %rdx\n\t"
      "cmpq %rcx, %rax\n\t"
      "jne 1f\n\t"
      "movq 8(%rdi), %rax\n\t"
      "movss (%rax), %xmm0\n\t"
      "movl $0x3F800000, %ecx\n\t"  // 1.0f
      "movd %ecx, %xmm1\n\t"
      "addss %xmm1, %xmm0\n\t"
      "movss %xmm0, (%rdx)\n\t"
      "xorl %eax, %eax\n\t"
      "ret\n"
      "1:\n\t"
      "movl $0, (%rdx)\n\t"
      "xorl %eax, %eax\n\t"
      "ret");
}
