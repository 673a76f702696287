// below3_1 that fills 8 KiB of stack before it branches on x: each side of
// a branch on the data keeps its own copy of the stack, so this is refused
// rather than copied path after path.
        .text
        .globl  below3_1_kernel
        .type   below3_1_kernel, @function
below3_1_kernel:
        sub     $8200, %rsp
        xor     %ecx, %ecx
1:      movq    $0, (%rsp,%rcx,8)
        inc     %ecx
        cmp     $1025, %ecx
        jne     1b
        mov     8(%rdi), %rdx
        mov     16(%rdi), %rax
        movss   three(%rip), %xmm0
        comiss  (%rdx), %xmm0
        ja      2f
        movb    $0, (%rax)
        jmp     3f
2:      movb    $1, (%rax)
3:      add     $8200, %rsp
        xor     %eax, %eax
        ret
        .size   below3_1_kernel, .-below3_1_kernel

        .section .rodata
        .align  4
three:  .long   0x40400000
        .section .note.GNU-stack,"",@progbits
