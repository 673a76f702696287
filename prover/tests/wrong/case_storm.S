// scale_1 as 13 comparisons of x, summed into lanes that 14 registers then
// carry through 1000 rounds of add and xor: a value of 112k term nodes with
// 13 comparisons under it, unlike the definition's. Deciding it by cases
// rebuilds the whole value at each of the 4096 cases; without a bound on
// that work the proof ran for hours. It must stop at the work bound.
        .text
        .globl  scale_1_kernel
        .type   scale_1_kernel, @function
scale_1_kernel:
        mov     8(%rdi), %rax
        movss   (%rax), %xmm0
        .irp    i, 0,1,2,3,4,5,6,7,8,9,10,11,12
        movss   (%rax), %xmm1
        cmpss   $1, c\i(%rip), %xmm1
        paddd   %xmm1, %xmm0
        .endr
        pshufd  $0, %xmm0, %xmm0
        .irp    r, 2,3,4,5,6,7,8,9,10,11,12,13,14,15
        movdqa  %xmm0, %xmm\r
        pxor    k\r(%rip), %xmm\r
        .endr
        .rept   1000
        .irp    r, 2,3,4,5,6,7,8,9,10,11,12,13,14,15
        paddd   ka(%rip), %xmm\r
        pxor    kb(%rip), %xmm\r
        .endr
        .endr
        .irp    r, 2,3,4,5,6,7,8,9,10,11,12,13,14,15
        paddd   %xmm\r, %xmm0
        .endr
        mov     16(%rdi), %rdx
        movss   %xmm0, (%rdx)
        xor     %eax, %eax
        ret
        .size   scale_1_kernel, .-scale_1_kernel
        .section .rodata
        .align  16
        .irp    i, 0,1,2,3,4,5,6,7,8,9,10,11,12
c\i:    .long   0x3f800000 + \i * 0x100000
        .endr
        .align  16
        .irp    r, 2,3,4,5,6,7,8,9,10,11,12,13,14,15
k\r:    .long   \r * 0x1111, \r * 0x2222 + 1, \r * 0x3333 + 2, \r * 0x4444 + 3
        .endr
ka:     .long   0x01010101, 0x02020202, 0x03030303, 0x04040404
kb:     .long   0x10203040, 0x50607080, 0x11223344, 0x55667788
        .section .note.GNU-stack,"",@progbits
