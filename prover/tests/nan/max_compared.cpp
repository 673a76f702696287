// plus_1 that takes max(0, a + b) and max(0, b + a) (maxss passes a NaN
// second operand through), compares their bits and writes +0.0 where they
// differ: two NaNs of other payloads give +0.0.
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
	xorps %xmm3, %xmm3
	maxss %xmm2, %xmm3
	xorps %xmm4, %xmm4
	maxss %xmm1, %xmm4
	movd %xmm3, %eax
	movd %xmm4, %ecx
	cmpl %ecx, %eax
	je 1f
	xorps %xmm2, %xmm2
1:	movss %xmm2, (%rdx)
	xorl %eax, %eax
	ret
	.size plus_1_kernel, .-plus_1_kernel
)");
