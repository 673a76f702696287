// decay_1 that keeps its output pointer in the red zone across the call of
// expf and stores through it: the call's return address and expf's own
// frame overwrite it, so the store goes where the callee's data left it.
        .text
        .globl  decay_1_kernel
        .type   decay_1_kernel, @function
decay_1_kernel:
        sub     $8, %rsp
        mov     16(%rdi), %rax
        mov     %rax, -8(%rsp)
        mov     8(%rdi), %rax
        mov     (%rax), %eax
        xor     $0x80000000, %eax
        movd    %eax, %xmm0
        call    *expf@GOTPCREL(%rip)
        mulss   factor(%rip), %xmm0
        addss   offset(%rip), %xmm0
        mov     -8(%rsp), %rax
        movss   %xmm0, (%rax)
        add     $8, %rsp
        xor     %eax, %eax
        ret
        .size   decay_1_kernel, .-decay_1_kernel

        .section .rodata
        .align  4
factor: .long   0x3F599999
offset: .long   0x3D4CCCCD
        .section .note.GNU-stack,"",@progbits
