// copy_1 that writes 0 when its two slots' buffers are at one address: the
// host's placement decides, so both sides are followed.
        .text
        .globl  copy_1_kernel
        .type   copy_1_kernel, @function
copy_1_kernel:
        mov     8(%rdi), %rsi
        mov     16(%rdi), %rdi
        cmp     %rsi, %rdi
        je      1f
        mov     (%rsi), %eax
        mov     %eax, (%rdi)
        xor     %eax, %eax
        ret
1:      movl    $0, (%rdi)
        xor     %eax, %eax
        ret
        .size   copy_1_kernel, .-copy_1_kernel
        .section .note.GNU-stack,"",@progbits
