// Runs a few instructions natively from a given machine state and records
// the state they leave, for the test that holds each instruction form the
// prover models against the processor.
//
//   struct CpuState {              // offsets
//     uint64_t gpr[16];            //   0  rax rcx rdx rbx rsp rbp rsi rdi r8..r15
//     uint64_t rflags;             // 128
//     uint64_t taken;              // 136  1 when the code left by the taken exit
//     uint8_t  xmm[16][16];        // 144
//   };
//   void kp_native_run(CpuState* state, const void* code);
//
// The code is entered with every register, rsp included, and the
// arithmetic flags as the state gives them; it leaves by jumping to
// kp_native_exit (falling through) or kp_native_exit_taken (a branch taken),
// as `jmp *addr(%rip)` stubs the test writes after it.
        .text
        .globl  kp_native_run
        .type   kp_native_run, @function
kp_native_run:
        push    %rbx
        push    %rbp
        push    %r12
        push    %r13
        push    %r14
        push    %r15
        mov     %rsp, saved_rsp(%rip)
        mov     %rdi, state_ptr(%rip)
        mov     %rsi, code_ptr(%rip)
        movq    $0, 136(%rdi)
        movdqu  144(%rdi), %xmm0
        movdqu  160(%rdi), %xmm1
        movdqu  176(%rdi), %xmm2
        movdqu  192(%rdi), %xmm3
        movdqu  208(%rdi), %xmm4
        movdqu  224(%rdi), %xmm5
        movdqu  240(%rdi), %xmm6
        movdqu  256(%rdi), %xmm7
        movdqu  272(%rdi), %xmm8
        movdqu  288(%rdi), %xmm9
        movdqu  304(%rdi), %xmm10
        movdqu  320(%rdi), %xmm11
        movdqu  336(%rdi), %xmm12
        movdqu  352(%rdi), %xmm13
        movdqu  368(%rdi), %xmm14
        movdqu  384(%rdi), %xmm15
        pushq   128(%rdi)
        popfq
        mov     0(%rdi), %rax
        mov     8(%rdi), %rcx
        mov     16(%rdi), %rdx
        mov     24(%rdi), %rbx
        mov     40(%rdi), %rbp
        mov     48(%rdi), %rsi
        mov     64(%rdi), %r8
        mov     72(%rdi), %r9
        mov     80(%rdi), %r10
        mov     88(%rdi), %r11
        mov     96(%rdi), %r12
        mov     104(%rdi), %r13
        mov     112(%rdi), %r14
        mov     120(%rdi), %r15
        mov     32(%rdi), %rsp
        mov     56(%rdi), %rdi
        jmp     *code_ptr(%rip)

        .globl  kp_native_exit_taken
kp_native_exit_taken:
        movq    $1, taken(%rip)
        jmp     1f
        .globl  kp_native_exit
kp_native_exit:
        movq    $0, taken(%rip)
1:      mov     %rdi, scratch(%rip)
        mov     state_ptr(%rip), %rdi
        mov     %rax, 0(%rdi)
        mov     %rcx, 8(%rdi)
        mov     %rdx, 16(%rdi)
        mov     %rbx, 24(%rdi)
        mov     %rsp, 32(%rdi)
        mov     %rbp, 40(%rdi)
        mov     %rsi, 48(%rdi)
        mov     %r8, 64(%rdi)
        mov     %r9, 72(%rdi)
        mov     %r10, 80(%rdi)
        mov     %r11, 88(%rdi)
        mov     %r12, 96(%rdi)
        mov     %r13, 104(%rdi)
        mov     %r14, 112(%rdi)
        mov     %r15, 120(%rdi)
        mov     scratch(%rip), %rax
        mov     %rax, 56(%rdi)
        movdqu  %xmm0, 144(%rdi)
        movdqu  %xmm1, 160(%rdi)
        movdqu  %xmm2, 176(%rdi)
        movdqu  %xmm3, 192(%rdi)
        movdqu  %xmm4, 208(%rdi)
        movdqu  %xmm5, 224(%rdi)
        movdqu  %xmm6, 240(%rdi)
        movdqu  %xmm7, 256(%rdi)
        movdqu  %xmm8, 272(%rdi)
        movdqu  %xmm9, 288(%rdi)
        movdqu  %xmm10, 304(%rdi)
        movdqu  %xmm11, 320(%rdi)
        movdqu  %xmm12, 336(%rdi)
        movdqu  %xmm13, 352(%rdi)
        movdqu  %xmm14, 368(%rdi)
        movdqu  %xmm15, 384(%rdi)
        // The flags, taken on the harness's own stack (the code's is the
        // test's memory, and its bytes below rsp are compared).
        mov     saved_rsp(%rip), %rsp
        pushfq
        pop     %rax
        mov     %rax, 128(%rdi)
        mov     taken(%rip), %rax
        mov     %rax, 136(%rdi)
        cld
        pop     %r15
        pop     %r14
        pop     %r13
        pop     %r12
        pop     %rbp
        pop     %rbx
        ret
        .size   kp_native_run, .-kp_native_run

        .bss
        .align  8
saved_rsp:  .quad 0
state_ptr:  .quad 0
code_ptr:   .quad 0
scratch:    .quad 0
taken:      .quad 0
        .section .note.GNU-stack,"",@progbits
