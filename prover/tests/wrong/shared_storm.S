// copy_32, correct, each block of src xored with a value that is 0 but
// that nothing here can tell is: 13 comparisons of src[0] carried through
// 1800 rounds of add and xor in 14 registers (50k term nodes a lane),
// summed in two orders and subtracted. Every element's term holds its
// lane's share; our comparison stops at its bounds, and so must every
// search for a witness: with 4000 drawn trials of each element evaluated
// at full cost, kpack prove --solvers ran for over nine minutes (and was
// stopped there).
        .text
        .globl  copy_32_kernel
        .type   copy_32_kernel, @function
copy_32_kernel:
        mov     8(%rdi), %rax
        movaps  (%rax), %xmm0
        .irp    i, 0,1,2,3,4,5,6,7,8,9,10,11,12
        movaps  (%rax), %xmm1
        cmpps   $1, c\i(%rip), %xmm1
        paddd   %xmm1, %xmm0
        .endr
        pshufd  $0, %xmm0, %xmm0
        .irp    r, 2,3,4,5,6,7,8,9,10,11,12,13,14,15
        movdqa  %xmm0, %xmm\r
        pxor    k\r(%rip), %xmm\r
        .endr
        .rept   1800
        .irp    r, 2,3,4,5,6,7,8,9,10,11,12,13,14,15
        paddd   ka(%rip), %xmm\r
        pxor    kb(%rip), %xmm\r
        .endr
        .endr
        pxor    %xmm0, %xmm0
        .irp    r, 2,3,4,5,6,7,8,9,10,11,12,13,14,15
        paddd   %xmm\r, %xmm0
        .endr
        pxor    %xmm1, %xmm1
        .irp    r, 15,14,13,12,11,10,9,8,7,6,5,4,3,2
        paddd   %xmm\r, %xmm1
        .endr
        psubd   %xmm1, %xmm0
        mov     16(%rdi), %rdx
        .irp    b, 0,16,32,48,64,80,96,112
        movdqa  \b(%rax), %xmm1
        pxor    %xmm0, %xmm1
        movdqa  %xmm1, \b(%rdx)
        .endr
        xor     %eax, %eax
        ret
        .size   copy_32_kernel, .-copy_32_kernel
        .section .rodata
        .align  16
        .irp    i, 0,1,2,3,4,5,6,7,8,9,10,11,12
c\i:    .long   0x3f800000 + \i * 0x100000, 0, 0, 0
        .endr
        .align  16
        .irp    r, 2,3,4,5,6,7,8,9,10,11,12,13,14,15
k\r:    .long   \r * 0x1111, \r * 0x2222 + 1, \r * 0x3333 + 2, \r * 0x4444 + 3
        .endr
ka:     .long   0x01010101, 0x02020202, 0x03030303, 0x04040404
kb:     .long   0x10203040, 0x50607080, 0x11223344, 0x55667788
        .section .note.GNU-stack,"",@progbits
