// A correct gapsq_1 with its sum and product taken the other way round:
// base + (0.9 * scaled) where the definition writes (scaled * 0.9) + base.
// The outputs' NaN bits are open, so it is the same kernel.
asm(R"(
	.text
	.globl gapsq_1_kernel
	.type gapsq_1_kernel, @function
gapsq_1_kernel:
	movq 8(%rdi), %rax
	movq 16(%rdi), %rcx
	movq 24(%rdi), %rdx
	movss .Lnine_tenths(%rip), %xmm0
	mulss (%rdx), %xmm0
	movss (%rcx), %xmm1
	addss %xmm0, %xmm1
	subss (%rax), %xmm1
	movaps %xmm1, %xmm2
	mulss %xmm1, %xmm2
	movaps %xmm1, %xmm3
	addss %xmm1, %xmm3
	xorps %xmm4, %xmm4
	subss %xmm3, %xmm4
	movq 32(%rdi), %rax
	movss %xmm4, (%rax)
	movq 40(%rdi), %rax
	movss %xmm2, (%rax)
	xorl %eax, %eax
	ret
	.size gapsq_1_kernel, .-gapsq_1_kernel
	.section .rodata
	.balign 4
.Lnine_tenths:	.long 0x3F666666
)");
