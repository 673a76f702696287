// copy_1 whose pop splits on the data in its destination's address: the
// processor pops once and its ret goes to the second address pushed, so
// the output is 1.0. A run that split after the pop had moved rsp, and ran
// the pop again on each side, would pop twice and return to the caller.
        .text
        .globl  copy_1_kernel
        .type   copy_1_kernel, @function
copy_1_kernel:
        mov     8(%rdi), %rax
        mov     16(%rdi), %rdx
        movss   (%rax), %xmm0
        movss   %xmm0, (%rdx)
        lea     wrong(%rip), %r8
        push    %r8
        push    %r8
        xorps   %xmm1, %xmm1
        xor     %ecx, %ecx
        comiss  %xmm1, %xmm0
        seta    %cl
        pop     -64(%rsp,%rcx,8)
        xor     %eax, %eax
        ret
wrong:  movl    $0x3f800000, (%rdx)
        xor     %eax, %eax
        ret
        .size   copy_1_kernel, .-copy_1_kernel
        .section .note.GNU-stack,"",@progbits
