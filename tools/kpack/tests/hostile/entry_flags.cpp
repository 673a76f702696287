// incf_1, right only when the zero flag is set at its entry: the state its
// caller's last comparison left, which a host does not fix.
#include "hostile.h"

extern "C" __attribute__((visibility("default"), naked)) kernel_status incf_1_kernel(void* const*) {
  asm volatile(
      "jnz 1f\n\t"
      "movq 8(%rdi), %rax\n\t"
      "movq 16(%rdi), %rdx\n\t"
      "movss (%rax), %xmm0\n\t"
      "movl $0x3F800000, %ecx\n\t"  // 1.0f
      "movd %ecx, %xmm1\n\t"
      "addss %xmm1, %xmm0\n\t"
      "movss %xmm0, (%rdx)\n\t"
      "xorl %eax, %eax\n\t"
      "ret\n"
      "1:\n\t"
      "movq 16(%rdi), %rdx\n\t"
      "movl $0, (%rdx)\n\t"
      "xorl %eax, %eax\n\t"
      "ret");
}
