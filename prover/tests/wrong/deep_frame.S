// copy_1 that moves rsp 256 MiB down and back: the real run dies on the
// thread's stack limit before it copies.
        .text
        .globl  copy_1_kernel
        .type   copy_1_kernel, @function
copy_1_kernel:
        sub     $0x10000000, %rsp
        mov     8(%rdi), %rax
        mov     (%rax), %edx
        mov     16(%rdi), %rax
        mov     %edx, (%rax)
        add     $0x10000000, %rsp
        xor     %eax, %eax
        ret
        .size   copy_1_kernel, .-copy_1_kernel
        .section .note.GNU-stack,"",@progbits
