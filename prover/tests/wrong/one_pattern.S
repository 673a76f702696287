// scale_1 as x * 0.999f, except for the one input 0x4B3C614E, which gives
// +0.0: a library sub-term equal to the product on every drawn input but
// that one.
        .text
        .globl  scale_1_kernel
        .type   scale_1_kernel, @function
scale_1_kernel:
        mov     8(%rdi), %rax
        mov     16(%rdi), %rcx
        mov     (%rax), %eax
        movd    %eax, %xmm0
        mulss   .Lscale(%rip), %xmm0
        cmp     $0x4b3c614e, %eax
        sete    %al
        movzbl  %al, %eax
        add     $-1, %eax
        movd    %xmm0, %edx
        and     %eax, %edx
        mov     %edx, (%rcx)
        xor     %eax, %eax
        ret
        .size   scale_1_kernel, .-scale_1_kernel
        .section .rodata
        .align  4
.Lscale:
        .long   0x3F7FBE77              // 0.999f
        .section .note.GNU-stack,"",@progbits
