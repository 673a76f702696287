// copy_32 in 16-byte blocks with movups: the right bits, but movups does
// not fault on a misaligned buffer, which the slots' mark demands.
asm(R"(
	.text
	.globl copy_32_kernel
	.type copy_32_kernel, @function
copy_32_kernel:
	movq 8(%rdi), %rax
	movq 16(%rdi), %rsi
	xorl %ecx, %ecx
1:	movups (%rax,%rcx), %xmm0
	movups %xmm0, (%rsi,%rcx)
	addq $16, %rcx
	cmpq $128, %rcx
	jne 1b
	xorl %eax, %eax
	ret
	.size copy_32_kernel, .-copy_32_kernel
)");
