// copy_1 that copies only when src - 1 GiB is below src: it is, unless the
// host's buffer lies in the lowest GiB, where the subtraction wraps and the
// processor finds it above, so this writes 0. Where a buffer lies is the
// host's choice, so both sides are followed.
        .text
        .globl  copy_1_kernel
        .type   copy_1_kernel, @function
copy_1_kernel:
        mov     8(%rdi), %rsi
        mov     16(%rdi), %rcx
        lea     -0x40000000(%rsi), %r8
        cmp     %rsi, %r8
        jb      1f
        movl    $0, (%rcx)
        xor     %eax, %eax
        ret
1:      mov     (%rsi), %eax
        mov     %eax, (%rcx)
        xor     %eax, %eax
        ret
        .size   copy_1_kernel, .-copy_1_kernel
        .section .note.GNU-stack,"",@progbits
