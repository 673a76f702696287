// plus_1 that compares the bits of a + b with those of b + a and writes
// +0.0 where they differ: two NaNs of other payloads give +0.0, not a NaN.
asm(R"(
	.text
	.globl plus_1_kernel
	.type plus_1_kernel, @function
plus_1_kernel:
	movq 8(%rdi), %rax
	movq 16(%rdi), %rcx
	movq 24(%rdi), %rdx
	movss (%rax), %xmm0
	movss (%rcx), %xmm1
	movaps %xmm0, %xmm2
	addss %xmm1, %xmm2
	addss %xmm0, %xmm1
	movd %xmm2, %eax
	movd %xmm1, %ecx
	cmpl %ecx, %eax
	je 1f
	xorps %xmm2, %xmm2
1:	movss %xmm2, (%rdx)
	xorl %eax, %eax
	ret
	.size plus_1_kernel, .-plus_1_kernel
)");
