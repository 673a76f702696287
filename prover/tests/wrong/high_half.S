// A correct copy_1 through an 8-byte stack word whose high half a 4-byte
// store overwrites: the low half, read back by an 8-byte load, is the source.
        .text
        .globl  copy_1_kernel
        .type   copy_1_kernel, @function
copy_1_kernel:
        mov     8(%rdi), %rax
        mov     (%rax), %eax
        mov     %rax, -8(%rsp)
        movl    $1, -4(%rsp)
        mov     -8(%rsp), %rdx
        mov     16(%rdi), %rax
        mov     %edx, (%rax)
        xor     %eax, %eax
        ret
        .size   copy_1_kernel, .-copy_1_kernel
        .section .note.GNU-stack,"",@progbits
