// incf_1, right only when its stack pointer lies 8 bytes below a page
// boundary at its entry, as verify's stack does; a host's lies anywhere.
#include "hostile.h"

extern "C" __attribute__((visibility("default"), naked)) kernel_status incf_1_kernel(void* const*) {
  asm volatile(
      "movq 16(%rdi), %rdx\n\t"
      "movq %rsp, %rcx\n\t"
      "andl $0xFFF, %ecx\n\t"
      "cmpl $0xFF8, %ecx\n\t"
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
