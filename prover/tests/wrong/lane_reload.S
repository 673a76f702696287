// dot_40, correct, as gcc -O1 folds the lanes: the low two lane sums go to
// a general register as one 8-byte word, stored to the stack, and come
// back as two 4-byte loads (low32(zext64(s0) | zext64(s1) << 32) is s0).
        .text
        .globl  dot_40_kernel
        .type   dot_40_kernel, @function
dot_40_kernel:
        mov     8(%rdi), %rax
        mov     16(%rdi), %rdx
        mov     24(%rdi), %rcx
        xorps   %xmm0, %xmm0
        .irp    k, 0,16,32,48,64,80,96,112,128,144
        movaps  \k(%rdx), %xmm1
        mulps   \k(%rax), %xmm1
        addps   %xmm1, %xmm0
        .endr
        movq    %xmm0, %r8
        mov     %r8, -16(%rsp)
        xorps   %xmm3, %xmm3
        movss   -16(%rsp), %xmm4
        addss   %xmm4, %xmm3
        movss   -12(%rsp), %xmm4
        addss   %xmm4, %xmm3
        mov     -16(%rsp), %r9
        shr     $32, %r9
        movaps  %xmm0, %xmm4
        shufps  $0xaa, %xmm4, %xmm4
        addss   %xmm4, %xmm3
        shufps  $0xff, %xmm0, %xmm0
        addss   %xmm0, %xmm3
        movss   %xmm3, (%rcx)
        xor     %eax, %eax
        ret
        .size   dot_40_kernel, .-dot_40_kernel
        .section .note.GNU-stack,"",@progbits
