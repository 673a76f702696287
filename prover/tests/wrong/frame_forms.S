// A correct copy_1 in forms gcc and hand-written code use: a frame with
// push $0 (an 8-byte push of an 8-bit immediate) and leave, and the alias
// check of gcc -O3 (the difference of the two slots' pointers), each of
// its sides a copy.
        .text
        .globl  copy_1_kernel
        .type   copy_1_kernel, @function
copy_1_kernel:
        push    %rbp
        mov     %rsp, %rbp
        push    $0
        mov     8(%rdi), %rsi
        mov     16(%rdi), %rdi
        mov     %rdi, %rax
        sub     %rsi, %rax
        cmp     $8, %rax
        jbe     1f
        mov     (%rsi), %eax
        mov     %eax, (%rdi)
        jmp     2f
1:      movss   (%rsi), %xmm0
        movss   %xmm0, (%rdi)
2:      pop     %rax
        mov     %eax, -12(%rbp)
        leave
        xor     %eax, %eax
        ret
        .size   copy_1_kernel, .-copy_1_kernel
        .section .note.GNU-stack,"",@progbits
