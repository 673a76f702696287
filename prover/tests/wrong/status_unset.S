// incf_1 that returns whatever eax held: its status is not the 0 a call
// must give, and the run without rewriting meets that value unwritten.
        .text
        .globl  incf_1_kernel
        .type   incf_1_kernel, @function
incf_1_kernel:
        mov     8(%rdi), %rdx
        movss   .Lone(%rip), %xmm0
        mov     16(%rdi), %rax
        addss   (%rdx), %xmm0
        movss   %xmm0, (%rax)
        mov     $0xc0, %cl
        ret
        .size   incf_1_kernel, .-incf_1_kernel
        .section .rodata
        .align  4
.Lone:
        .long   0x3F800000              // 1.0f
        .section .note.GNU-stack,"",@progbits
