// A correct copy_32 from the last block down, with aligned integer moves
// (movdqa) where the pack uses movaps.
asm(R"(
	.text
	.globl copy_32_kernel
	.type copy_32_kernel, @function
copy_32_kernel:
	movq 8(%rdi), %rax
	movq 16(%rdi), %rsi
	movl $112, %ecx
1:	movdqa (%rax,%rcx), %xmm0
	movdqa %xmm0, (%rsi,%rcx)
	subq $16, %rcx
	jns 1b
	xorl %eax, %eax
	ret
	.size copy_32_kernel, .-copy_32_kernel
)");
