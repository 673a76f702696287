// plus_1 that converts the bits of a + b and of b + a to floats
// (cvtsi2ss), compares the bits of those and writes +0.0 where they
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
	movd %xmm2, %eax
	movd %xmm1, %ecx
	cvtsi2ssl %eax, %xmm3
	cvtsi2ssl %ecx, %xmm4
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
