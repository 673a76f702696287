// pick_1 that branches on a < b and writes the chosen candidate, but on
// the a < b side reads if_not_less as well.
asm(R"(
	.text
	.globl pick_1_kernel
	.type pick_1_kernel, @function
pick_1_kernel:
	movq 8(%rdi), %rax
	movq 16(%rdi), %rcx
	movss (%rax), %xmm0
	movss (%rcx), %xmm1
	ucomiss %xmm0, %xmm1
	jbe 1f
	movq 24(%rdi), %rax
	movq 32(%rdi), %rcx
	movl (%rcx), %esi
	movl (%rax), %edx
	jmp 2f
1:	movq 32(%rdi), %rax
	movl (%rax), %edx
2:	movq 40(%rdi), %rax
	movl %edx, (%rax)
	xorl %eax, %eax
	ret
	.size pick_1_kernel, .-pick_1_kernel
)");
