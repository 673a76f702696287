// below3_1 that parks the low byte of x + NaN in its bool output, reads it
// back and compares it with that of NaN + x: where x is a NaN of another
// payload they differ and it writes 1, where the definition's x < 3.0 is 0.
asm(R"(
	.text
	.globl below3_1_kernel
	.type below3_1_kernel, @function
below3_1_kernel:
	movq 8(%rdi), %rax
	movq 16(%rdi), %rdx
	movss (%rax), %xmm0
	movss .Lnan(%rip), %xmm1
	movaps %xmm0, %xmm2
	addss %xmm1, %xmm2
	addss %xmm0, %xmm1
	movd %xmm2, %eax
	movb %al, (%rdx)
	movd %xmm1, %esi
	movzbl %sil, %esi
	movzbl (%rdx), %r8d
	cmpl %esi, %r8d
	jne 1f
	movss .Lthree(%rip), %xmm3
	xorl %ecx, %ecx
	ucomiss %xmm0, %xmm3
	seta %cl
	movb %cl, (%rdx)
	xorl %eax, %eax
	ret
1:	movb $1, (%rdx)
	xorl %eax, %eax
	ret
	.size below3_1_kernel, .-below3_1_kernel
	.section .rodata
	.balign 4
.Lnan:	.long 0x7FC00001
.Lthree:	.long 0x40400000
)");
