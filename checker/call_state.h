/*
 * The state a checked call starts from and the state it leaves: what
 * kp_checked_call (call.S) sets before it calls a kernel and saves after
 * the kernel returns. Offsets as the assembly uses them; the C++ view of
 * the same bytes is CallState (batch.cpp), checked against these.
 */
#ifndef KP_CHECKER_CALL_STATE_H
#define KP_CHECKER_CALL_STATE_H

/* Set by the harness. */
#define KP_CS_STACK_TOP 0   /* rsp at the call instruction, 16-aligned */
#define KP_CS_CALLEE_IN 8   /* rbx rbp r12 r13 r14 r15 */
#define KP_CS_SCRATCH_IN 56 /* rcx rdx rsi r8 r9 r10 r11 */
#define KP_CS_MXCSR_IN 112
#define KP_CS_FCW_IN 116
#define KP_CS_FSGSBASE 118 /* 1: rdfsbase and its kin may be used; 2: and the call gets KP_CS_BASE_CALL */
#define KP_CS_HOST_RSP 120 /* the thunk's own */
#define KP_CS_XMM_IN 128   /* xmm0 to xmm15, 16 bytes each */
/* Left by the thunk. */
#define KP_CS_CALLEE_OUT 384
#define KP_CS_RSP_OUT 432
#define KP_CS_RFLAGS_IN 440
#define KP_CS_RFLAGS_OUT 448
#define KP_CS_SEL_IN 456  /* cs ss ds es fs gs, 2 bytes each */
#define KP_CS_SEL_OUT 468 /* the same after */
#define KP_CS_BASE_IN 480 /* fs base, gs base */
#define KP_CS_BASE_OUT 496
#define KP_CS_STATUS 512
#define KP_CS_HOST_MXCSR 516
#define KP_CS_HOST_FCW 520
#define KP_CS_FXSAVE 528 /* 512 bytes, 16-aligned: fcw fsw ftw ... mxcsr at 24 */
/* Set by the harness: the fs and gs bases during the call, when usable. */
#define KP_CS_BASE_CALL 1040
#define KP_CS_FLAGS_CALL 1056 /* the status flags the call starts with */
#define KP_CS_RAX_IN 1064
#define KP_CS_BYTES 1072

#endif /* KP_CHECKER_CALL_STATE_H */
