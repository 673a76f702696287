// copy_32, correct, each word rebuilt N times over through a
// mixed-boolean identity: x*y - ((x|y)*(x&y) + (x&~y)*(~x&y)) + x is x
// for y = x ^ K (any K). Every rebuilt word, and every partial AND of them,
// equals its input word on every input, but a bit-blasting solver cannot
// show that within seconds: many such pairs at once, each out of its limit.
        .macro  rebuild k
        movd    %xmm1, %eax
        mov     %eax, %ecx
        xor     $\k, %ecx
        mov     %eax, %edx
        or      %ecx, %edx
        mov     %eax, %r8d
        and     %ecx, %r8d
        imul    %r8d, %edx
        mov     %ecx, %r8d
        xor     $-1, %r8d
        and     %eax, %r8d
        mov     %eax, %r9d
        xor     $-1, %r9d
        and     %ecx, %r9d
        imul    %r9d, %r8d
        add     %r8d, %edx
        mov     %eax, %r9d
        imul    %ecx, %r9d
        sub     %edx, %r9d
        add     %eax, %r9d
        and     %r9d, %r10d
        .endm
        .text
        .globl  copy_32_kernel
        .type   copy_32_kernel, @function
copy_32_kernel:
        mov     8(%rdi), %rsi
        mov     16(%rdi), %rdi
        .irp    g, 0,16,32,48,64,80,96,112
        movdqa  \g(%rsi), %xmm0
        .irp    l, 0,1,2,3
        pshufd  $\l, %xmm0, %xmm1
        mov     $-1, %r10d
        .irp    k, 0x5a3c96e1,0x1b2d3c4f,0x70f0e1d2,0x0badc0de
        rebuild \k
        .endr
        mov     %r10d, -24+4*\l(%rsp)
        .endr
        movdqa  -24(%rsp), %xmm2
        movdqa  %xmm2, \g(%rdi)
        .endr
        xor     %eax, %eax
        ret
        .size   copy_32_kernel, .-copy_32_kernel
        .section .note.GNU-stack,"",@progbits
