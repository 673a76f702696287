// A correct copy_1 that branches on a comparison of two stack addresses,
// the copy on the side the processor takes.
        .text
        .globl  copy_1_kernel
        .type   copy_1_kernel, @function
copy_1_kernel:
        mov     16(%rdi), %rcx
        lea     -8(%rsp), %r8
        cmp     %rsp, %r8
        jae     1f
        mov     8(%rdi), %rax
        mov     (%rax), %edx
        mov     %edx, (%rcx)
        xor     %eax, %eax
        ret
1:      movl    $0, (%rcx)
        xor     %eax, %eax
        ret
        .size   copy_1_kernel, .-copy_1_kernel
        .section .note.GNU-stack,"",@progbits
