// copy_1 that saves rbx, then stores 4 bytes over the low half of the saved
// word: the pop brings back another rbx.
        .text
        .globl  copy_1_kernel
        .type   copy_1_kernel, @function
copy_1_kernel:
        push    %rbx
        movl    $0, (%rsp)
        mov     8(%rdi), %rax
        mov     (%rax), %edx
        mov     16(%rdi), %rax
        mov     %edx, (%rax)
        pop     %rbx
        xor     %eax, %eax
        ret
        .size   copy_1_kernel, .-copy_1_kernel
        .section .note.GNU-stack,"",@progbits
