// A correct pick_1 that chooses the candidate's pointer with cmov and
// reads only the slot it chose.
asm(R"(
	.text
	.globl pick_1_kernel
	.type pick_1_kernel, @function
pick_1_kernel:
	movq 8(%rdi), %rax
	movq 16(%rdi), %rcx
	movss (%rax), %xmm0
	movss (%rcx), %xmm1
	movq 24(%rdi), %rdx
	movq 32(%rdi), %rcx
	ucomiss %xmm0, %xmm1
	cmovbeq %rcx, %rdx
	movl (%rdx), %eax
	movq 40(%rdi), %rcx
	movl %eax, (%rcx)
	xorl %eax, %eax
	ret
	.size pick_1_kernel, .-pick_1_kernel
)");
