// copy_32 one word at a time: the right bits, but its slots are marked
// aligned, and a misaligned buffer would not fault.
asm(R"(
	.text
	.globl copy_32_kernel
	.type copy_32_kernel, @function
copy_32_kernel:
	movq 8(%rdi), %rax
	movq 16(%rdi), %rsi
	xorl %ecx, %ecx
1:	movl (%rax,%rcx,4), %edx
	movl %edx, (%rsi,%rcx,4)
	incq %rcx
	cmpq $32, %rcx
	jne 1b
	xorl %eax, %eax
	ret
	.size copy_32_kernel, .-copy_32_kernel
)");
