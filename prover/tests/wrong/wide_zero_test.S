// invert_1, correct, as clang -O0 tests the byte: widened to 32 bits and
// compared with 0 (zext32(x) == 0 is the byte's x == 0), the flag stored
// through a register and masked to its low bit.
        .text
        .globl  invert_1_kernel
        .type   invert_1_kernel, @function
invert_1_kernel:
        mov     8(%rdi), %rax
        mov     16(%rdi), %rsi
        movzbl  (%rax), %ecx
        cmp     $0, %ecx
        sete    %dl
        and     $1, %dl
        movzbl  %dl, %edx
        mov     %dl, (%rsi)
        xor     %eax, %eax
        ret
        .size   invert_1_kernel, .-invert_1_kernel
        .section .note.GNU-stack,"",@progbits
