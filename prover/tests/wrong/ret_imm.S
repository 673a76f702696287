// copy_1 that returns with ret $8, leaving rsp 8 past where the caller expects it.
        .text
        .globl  copy_1_kernel
        .type   copy_1_kernel, @function
copy_1_kernel:
        mov     8(%rdi), %rax
        mov     (%rax), %edx
        mov     16(%rdi), %rax
        mov     %edx, (%rax)
        xor     %eax, %eax
        ret     $8
        .size   copy_1_kernel, .-copy_1_kernel
        .section .note.GNU-stack,"",@progbits
