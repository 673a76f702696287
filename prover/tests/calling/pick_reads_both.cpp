// pick_1 that reads both candidates and keeps one with cmov: the right
// bits, but it reads the slot it does not choose.
asm(R"(
	.text
	.globl pick_1_kernel
	.type pick_1_kernel, @function
pick_1_kernel:
	movq 8(%rdi), %rax
	movq 16(%rdi), %rcx
	movss (%rax), %xmm0
	movss (%rcx), %xmm1
	movq 24(%rdi), %rax
	movq 32(%rdi), %rcx
	movl (%rax), %edx
	movl (%rcx), %esi
	ucomiss %xmm0, %xmm1
	cmoval %edx, %esi
	movq 40(%rdi), %rax
	movl %esi, (%rax)
	xorl %eax, %eax
	ret
	.size pick_1_kernel, .-pick_1_kernel
)");
