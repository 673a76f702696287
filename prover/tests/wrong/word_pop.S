// copy_1 that restores rbx by four 16-bit pops: each moves rsp by 2, so
// rbx comes back as the saved word's top 16 bits.
        .text
        .globl  copy_1_kernel
        .type   copy_1_kernel, @function
copy_1_kernel:
        push    %rbx
        mov     8(%rdi), %rax
        mov     (%rax), %edx
        mov     16(%rdi), %rax
        mov     %edx, (%rax)
        popw    %bx
        popw    %bx
        popw    %bx
        popw    %bx
        xor     %eax, %eax
        ret
        .size   copy_1_kernel, .-copy_1_kernel
        .section .note.GNU-stack,"",@progbits
