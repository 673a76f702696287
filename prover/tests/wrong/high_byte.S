// A correct below3_1 that sets its result in %ah and stores it from there.
        .text
        .globl  below3_1_kernel
        .type   below3_1_kernel, @function
below3_1_kernel:
        mov     8(%rdi), %rdx
        movss   three(%rip), %xmm0
        mov     16(%rdi), %rcx
        xor     %eax, %eax
        comiss  (%rdx), %xmm0
        seta    %ah
        mov     %ah, (%rcx)
        xor     %eax, %eax
        ret
        .size   below3_1_kernel, .-below3_1_kernel
        .section .note.GNU-stack,"",@progbits
        .section .rodata
        .align  4
three:  .long   0x40400000
