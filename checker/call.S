/*
 * kernel_status kp_checked_call(kernel_entry entry, void* const* args,
 *                               struct CallState* state)
 *
 * Calls a kernel from a drawn state and saves all that the calling
 * convention says a callee preserves or leaves defined. Before the call:
 * the callee-saved registers and the scratch registers (rax, rcx, rdx,
 * rsi, r8 to r11, xmm0 to xmm15) hold drawn values, DF and AC are clear,
 * the status flags are drawn, the x87 unit is reset with the drawn control
 * word (its stack empty), MXCSR holds
 * the drawn control bits and status flags, and rsp is the call's own stack.
 * After it: the callee-saved registers, rsp, EFLAGS, every segment
 * selector, the %fs and %gs bases (when the processor lets user code read
 * them) and the x87 and SSE state (fxsave). No system call is made. The
 * harness's own state comes back whatever the kernel left: flags, x87 and
 * MXCSR, selectors and bases. With KP_CS_FSGSBASE 2, the %fs and %gs
 * bases are the call's own (KP_CS_BASE_CALL). The entry is called through
 * memory, so that no register holds its address.
 *
 * kp_checked_call_threaded is the same thunk for calls on several threads
 * at once: it keeps `state` in a word of the calling thread's, found after
 * the call through the %fs base the call left (a kernel that moved it
 * makes the thunk fault, and so fails).
 */
#include "call_state.h"

        .section .note.GNU-stack, "", @progbits
        .bss
        .balign 8
kp_call_state:
        .quad 0
kp_call_entry:
        .quad 0
        .section .tbss, "awT", @nobits
        .balign 8
kp_thread_call_state:
        .zero 8
kp_thread_call_entry:
        .zero 8

/* The thunk, named `name`; `state` is where it keeps its third argument
 * across the call and `entry` the entry it calls: words of its own, or
 * ones per thread. */
        .macro CHECKED_CALL name, state, entry
        .text
        .globl \name
        .hidden \name
        .type \name, @function
\name:
        .cfi_startproc
        pushq %rbx
        .cfi_adjust_cfa_offset 8
        pushq %rbp
        .cfi_adjust_cfa_offset 8
        pushq %r12
        .cfi_adjust_cfa_offset 8
        pushq %r13
        .cfi_adjust_cfa_offset 8
        pushq %r14
        .cfi_adjust_cfa_offset 8
        pushq %r15
        .cfi_adjust_cfa_offset 8
        subq $8, %rsp
        .cfi_adjust_cfa_offset 8
        movq %rdx, \state
        movq %rsp, KP_CS_HOST_RSP(%rdx)
        stmxcsr KP_CS_HOST_MXCSR(%rdx)
        fnstcw KP_CS_HOST_FCW(%rdx)

        movw %cs, KP_CS_SEL_IN+0(%rdx)
        movw %ss, KP_CS_SEL_IN+2(%rdx)
        movw %ds, KP_CS_SEL_IN+4(%rdx)
        movw %es, KP_CS_SEL_IN+6(%rdx)
        movw %fs, KP_CS_SEL_IN+8(%rdx)
        movw %gs, KP_CS_SEL_IN+10(%rdx)
        cmpb $0, KP_CS_FSGSBASE(%rdx)
        je 1f
        rdfsbase %rax
        movq %rax, KP_CS_BASE_IN(%rdx)
        rdgsbase %rax
        movq %rax, KP_CS_BASE_IN+8(%rdx)
        /* With 2: the bases the call runs with, in the middle of pages
           never mapped, so that no access through %fs or %gs (the
           thread's control block, its thread-local data) reaches memory
           of the harness. */
        cmpb $2, KP_CS_FSGSBASE(%rdx)
        jne 1f
        movq KP_CS_BASE_CALL(%rdx), %rax
        wrfsbase %rax
        movq KP_CS_BASE_CALL+8(%rdx), %rax
        wrgsbase %rax
1:
        fninit
        fldcw KP_CS_FCW_IN(%rdx)
        ldmxcsr KP_CS_MXCSR_IN(%rdx)
        movdqa KP_CS_XMM_IN+0(%rdx), %xmm0
        movdqa KP_CS_XMM_IN+16(%rdx), %xmm1
        movdqa KP_CS_XMM_IN+32(%rdx), %xmm2
        movdqa KP_CS_XMM_IN+48(%rdx), %xmm3
        movdqa KP_CS_XMM_IN+64(%rdx), %xmm4
        movdqa KP_CS_XMM_IN+80(%rdx), %xmm5
        movdqa KP_CS_XMM_IN+96(%rdx), %xmm6
        movdqa KP_CS_XMM_IN+112(%rdx), %xmm7
        movdqa KP_CS_XMM_IN+128(%rdx), %xmm8
        movdqa KP_CS_XMM_IN+144(%rdx), %xmm9
        movdqa KP_CS_XMM_IN+160(%rdx), %xmm10
        movdqa KP_CS_XMM_IN+176(%rdx), %xmm11
        movdqa KP_CS_XMM_IN+192(%rdx), %xmm12
        movdqa KP_CS_XMM_IN+208(%rdx), %xmm13
        movdqa KP_CS_XMM_IN+224(%rdx), %xmm14
        movdqa KP_CS_XMM_IN+240(%rdx), %xmm15
        /* DF and AC clear, as the calling convention leaves them; the
           status flags (CF PF AF ZF SF OF) drawn, as a caller's last
           comparison leaves them. */
        cld
        pushfq
        andq $~0x408D5, (%rsp)
        movq KP_CS_FLAGS_CALL(%rdx), %rax
        orq %rax, (%rsp)
        popfq
        pushfq
        popq %rax
        movq %rax, KP_CS_RFLAGS_IN(%rdx)

        movq %rdi, \entry
        movq %rsi, %rdi
        movq KP_CS_STACK_TOP(%rdx), %rsp
        movq KP_CS_CALLEE_IN+0(%rdx), %rbx
        movq KP_CS_CALLEE_IN+8(%rdx), %rbp
        movq KP_CS_CALLEE_IN+16(%rdx), %r12
        movq KP_CS_CALLEE_IN+24(%rdx), %r13
        movq KP_CS_CALLEE_IN+32(%rdx), %r14
        movq KP_CS_CALLEE_IN+40(%rdx), %r15
        movq KP_CS_SCRATCH_IN+0(%rdx), %rcx
        movq KP_CS_SCRATCH_IN+16(%rdx), %rsi
        movq KP_CS_SCRATCH_IN+24(%rdx), %r8
        movq KP_CS_SCRATCH_IN+32(%rdx), %r9
        movq KP_CS_SCRATCH_IN+40(%rdx), %r10
        movq KP_CS_SCRATCH_IN+48(%rdx), %r11
        movq KP_CS_RAX_IN(%rdx), %rax
        movq KP_CS_SCRATCH_IN+8(%rdx), %rdx
        call *\entry

        movq \state, %rcx
        movq %rsp, KP_CS_RSP_OUT(%rcx)
        movq KP_CS_HOST_RSP(%rcx), %rsp
        pushfq
        popq %rdx
        movq %rdx, KP_CS_RFLAGS_OUT(%rcx)
        pushq KP_CS_RFLAGS_IN(%rcx)
        popfq
        movl %eax, KP_CS_STATUS(%rcx)
        movq %rbx, KP_CS_CALLEE_OUT+0(%rcx)
        movq %rbp, KP_CS_CALLEE_OUT+8(%rcx)
        movq %r12, KP_CS_CALLEE_OUT+16(%rcx)
        movq %r13, KP_CS_CALLEE_OUT+24(%rcx)
        movq %r14, KP_CS_CALLEE_OUT+32(%rcx)
        movq %r15, KP_CS_CALLEE_OUT+40(%rcx)
        fxsave KP_CS_FXSAVE(%rcx)

        movw %cs, KP_CS_SEL_OUT+0(%rcx)
        movw %ss, KP_CS_SEL_OUT+2(%rcx)
        movw %ds, KP_CS_SEL_OUT+4(%rcx)
        movw %es, KP_CS_SEL_OUT+6(%rcx)
        movw %fs, KP_CS_SEL_OUT+8(%rcx)
        movw %gs, KP_CS_SEL_OUT+10(%rcx)
        cmpb $0, KP_CS_FSGSBASE(%rcx)
        je 2f
        rdfsbase %rdx
        movq %rdx, KP_CS_BASE_OUT(%rcx)
        rdgsbase %rdx
        movq %rdx, KP_CS_BASE_OUT+8(%rcx)
2:
        /* The harness's selectors, where they changed, then its bases. */
        movw KP_CS_SEL_IN+4(%rcx), %dx
        cmpw KP_CS_SEL_OUT+4(%rcx), %dx
        je 3f
        movw %dx, %ds
3:
        movw KP_CS_SEL_IN+6(%rcx), %dx
        cmpw KP_CS_SEL_OUT+6(%rcx), %dx
        je 4f
        movw %dx, %es
4:
        movw KP_CS_SEL_IN+8(%rcx), %dx
        cmpw KP_CS_SEL_OUT+8(%rcx), %dx
        je 5f
        movw %dx, %fs
5:
        movw KP_CS_SEL_IN+10(%rcx), %dx
        cmpw KP_CS_SEL_OUT+10(%rcx), %dx
        je 6f
        movw %dx, %gs
6:
        cmpb $0, KP_CS_FSGSBASE(%rcx)
        je 7f
        movq KP_CS_BASE_IN(%rcx), %rdx
        wrfsbase %rdx
        movq KP_CS_BASE_IN+8(%rcx), %rdx
        wrgsbase %rdx
7:
        fninit
        fldcw KP_CS_HOST_FCW(%rcx)
        ldmxcsr KP_CS_HOST_MXCSR(%rcx)
        addq $8, %rsp
        .cfi_adjust_cfa_offset -8
        popq %r15
        .cfi_adjust_cfa_offset -8
        popq %r14
        .cfi_adjust_cfa_offset -8
        popq %r13
        .cfi_adjust_cfa_offset -8
        popq %r12
        .cfi_adjust_cfa_offset -8
        popq %rbp
        .cfi_adjust_cfa_offset -8
        popq %rbx
        .cfi_adjust_cfa_offset -8
        ret
        .cfi_endproc
        .size \name, .-\name
        .endm

        CHECKED_CALL kp_checked_call, kp_call_state(%rip), kp_call_entry(%rip)
        CHECKED_CALL kp_checked_call_threaded, %fs:kp_thread_call_state@tpoff, %fs:kp_thread_call_entry@tpoff

