// A correct gapsq_32a in four-lane code with its sums and products taken
// the other way round: base + (scaled * 0.9), chosen by a compare mask, and
// weight * gap. The outputs' NaN bits are open, so it is the same kernel.
asm(R"(
	.text
	.globl gapsq_32a_kernel
	.type gapsq_32a_kernel, @function
gapsq_32a_kernel:
	movq 8(%rdi), %r8
	movq 16(%rdi), %r9
	movq 24(%rdi), %r10
	movq 32(%rdi), %r11
	movq 40(%rdi), %rsi
	movq 48(%rdi), %rdx
	xorl %eax, %eax
1:	movaps (%r8,%rax), %xmm0
	movaps (%r9,%rax), %xmm1
	mulps .Lnine_tenths(%rip), %xmm1
	movaps %xmm0, %xmm2
	addps %xmm1, %xmm2
	movaps %xmm0, %xmm3
	cmpeqps .Lminus_one(%rip), %xmm3
	movaps %xmm3, %xmm4
	andps .Lone(%rip), %xmm4
	andnps %xmm2, %xmm3
	orps %xmm4, %xmm3
	movaps (%r10,%rax), %xmm5
	subps %xmm3, %xmm5
	movaps (%r11,%rax), %xmm6
	mulps %xmm5, %xmm6
	movaps %xmm6, (%rsi,%rax)
	mulps %xmm5, %xmm5
	movaps %xmm5, (%rdx,%rax)
	addq $16, %rax
	cmpq $128, %rax
	jne 1b
	xorl %eax, %eax
	ret
	.size gapsq_32a_kernel, .-gapsq_32a_kernel
	.section .rodata
	.balign 16
.Lnine_tenths:	.long 0x3F666666, 0x3F666666, 0x3F666666, 0x3F666666
.Lminus_one:	.long 0xBF800000, 0xBF800000, 0xBF800000, 0xBF800000
.Lone:	.long 0x3F800000, 0x3F800000, 0x3F800000, 0x3F800000
)");
