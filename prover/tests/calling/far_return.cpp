// copy_1 that returns with lret (CB), a far return that also pops a code
// segment: it shares ret's mnemonic, and the call faults.
asm(R"(
	.text
	.globl copy_1_kernel
	.type copy_1_kernel, @function
copy_1_kernel:
	movq 8(%rdi), %rax
	movl (%rax), %edx
	movq 16(%rdi), %rax
	movl %edx, (%rax)
	xorl %eax, %eax
	lret
	.size copy_1_kernel, .-copy_1_kernel
)");
