// copy_1 by the string move movsl (A5): a form of its own, not SSE2's movsd.
        .text
        .globl  copy_1_kernel
        .type   copy_1_kernel, @function
copy_1_kernel:
        mov     8(%rdi), %rsi
        mov     16(%rdi), %rdi
        movsl
        xor     %eax, %eax
        ret
        .size   copy_1_kernel, .-copy_1_kernel
        .section .note.GNU-stack,"",@progbits
