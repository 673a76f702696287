// incf_1, correct: x's bits go through 7000 additions of 0 before 1.0 is
// added. With the rules each is x again; without them the term is deeper
// than any term may be, so the run the solvers check from stops there, and
// the terms built with our rules must not stand in for it.
        .text
        .globl  incf_1_kernel
        .type   incf_1_kernel, @function
incf_1_kernel:
        mov     8(%rdi), %rdx
        mov     16(%rdi), %rax
        mov     (%rdx), %ecx
        .rept   7000
        add     $0, %ecx
        .endr
        movd    %ecx, %xmm1
        movss   .Lone(%rip), %xmm0
        addss   %xmm1, %xmm0
        movss   %xmm0, (%rax)
        xor     %eax, %eax
        ret
        .size   incf_1_kernel, .-incf_1_kernel
        .section .rodata
        .align  4
.Lone:
        .long   0x3F800000              // 1.0f
        .section .note.GNU-stack,"",@progbits
