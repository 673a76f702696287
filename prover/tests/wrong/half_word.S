// copy_1 through an 8-byte stack word whose low half a 4-byte store then
// overwrites: the 8-byte load sees the new half, so dst is 1.
        .text
        .globl  copy_1_kernel
        .type   copy_1_kernel, @function
copy_1_kernel:
        mov     8(%rdi), %rax
        mov     (%rax), %eax
        mov     %rax, -8(%rsp)
        movl    $1, -8(%rsp)
        mov     -8(%rsp), %rdx
        mov     16(%rdi), %rax
        mov     %edx, (%rax)
        xor     %eax, %eax
        ret
        .size   copy_1_kernel, .-copy_1_kernel
        .section .note.GNU-stack,"",@progbits
