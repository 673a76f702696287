// decay_1 that reads its GOT slot as data: after relocation the slot is on
// a read-only page, but it holds the address the loader writes there, not
// the file's bytes.
        .text
        .globl  decay_1_kernel
        .type   decay_1_kernel, @function
decay_1_kernel:
        mov     8(%rdi), %rax
        mov     16(%rdi), %rdx
        movss   expf@GOTPCREL(%rip), %xmm0
        movss   %xmm0, (%rdx)
        xor     %eax, %eax
        ret
        .size   decay_1_kernel, .-decay_1_kernel
        .section .note.GNU-stack,"",@progbits
