// copy_32, correct: each output word is the AND of many words
// x | ((c + j) & 0), each equal to its input word x, where c is one long
// chain of operations on src[0]. Each of those words is a cut candidate
// whose query writes the whole chain: thousands of candidates at once.
        .text
        .globl  copy_32_kernel
        .type   copy_32_kernel, @function
copy_32_kernel:
        mov     8(%rdi), %rsi
        mov     16(%rdi), %rdi
        movdqa  (%rsi), %xmm0
        movd    %xmm0, %ecx
        .rept   600
        add     $0x9e3779b9, %ecx
        xor     $0x7f4a7c15, %ecx
        .endr
        .set    j, 1
        .irp    g, 0,16,32,48,64,80,96,112
        movdqa  \g(%rsi), %xmm0
        .irp    l, 0,1,2,3
        pshufd  $\l, %xmm0, %xmm1
        movd    %xmm1, %eax
        mov     $-1, %r10d
        .rept   120
        mov     %ecx, %edx
        add     $j, %edx
        and     $0, %edx
        or      %eax, %edx
        and     %edx, %r10d
        .set    j, j+1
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
