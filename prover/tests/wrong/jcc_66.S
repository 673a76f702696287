// copy_1 with a 0x66-prefixed jz: a 32-bit displacement on one vendor's
// processors and a 16-bit one (the next two bytes then run as code) on the
// other's.
        .text
        .globl  copy_1_kernel
        .type   copy_1_kernel, @function
copy_1_kernel:
        mov     8(%rdi), %rax
        mov     (%rax), %edx
        mov     16(%rdi), %rax
        mov     %edx, (%rax)
        xor     %eax, %eax
        .byte   0x66, 0x0f, 0x84, 0x00, 0x00, 0x00, 0x00
        ret
        .size   copy_1_kernel, .-copy_1_kernel
        .section .note.GNU-stack,"",@progbits
