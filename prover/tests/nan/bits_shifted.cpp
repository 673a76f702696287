// plus_1 that writes (a + b) ^ (((a + b) ^ (b + a)) << 8) as an integer:
// the sum itself unless two NaNs meet, where the payloads' difference moves
// into the exponent (0x7FE00000 and 0x7FC00000 give 0x5FE00000, a number).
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
	xorl %eax, %ecx
	shll $8, %ecx
	xorl %ecx, %eax
	movl %eax, (%rdx)
	xorl %eax, %eax
	ret
	.size plus_1_kernel, .-plus_1_kernel
)");
