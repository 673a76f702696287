/*
 * kernelpack: the calling contract shared by every kernel library.
 *
 * This header is what a host runtime needs to call a kernel. It is plain C
 * and C++, and declares nothing but types: kernels are found at run time.
 *
 * Loading
 *   Each kernel is one ELF shared object, <kernel name>.so, that exports
 *   exactly one symbol, its entry "<kernel name>_kernel" (for example
 *   colsum_32x40_kernel). The library has no SONAME, no RUNPATH, no
 *   initialisation code and no writable data; it needs no library except
 *   libm.so.6, and that only for the one maths function that
 *   kernelpack/slots.h names as its KP_<KERNEL>_IMPORT (none for most).
 *   It MAY be loaded and unloaded at any time between calls.
 *
 * Calling
 *   The entry takes one argument, the address of slot 0 of an argument
 *   array of untyped pointers, and returns kernel_status 0.
 *   - Slot 0 is the host's: any value, NULL included. It is never read.
 *   - A kernel with N tensor slots reads slots 1..N and never an entry past
 *     N. The array MUST hold at least N + 1 entries. It is never written.
 *   - Each slot points at the first element of a dense row-major buffer of
 *     exactly the kernel's element type and at least its element count.
 *     A kernel touches no byte past the element count.
 *   - A slot marked aligned MUST start on a 16-byte boundary. The kernel
 *     reads and writes it only with aligned 16-byte accesses (four lanes)
 *     at multiples of 16 from its start, which fault when it does not.
 *     Other slots carry no alignment demand.
 *   - The buffers of one call MUST NOT overlap: kernels interleave reads of
 *     inputs with writes of outputs and may use outputs as scratch.
 *   - Inputs are only read and are bitwise unchanged after the call.
 *     Outputs are fully written; what they held before never counts.
 *     In-place buffers (slots 1 to 3 of the two Adam kernels) are read and
 *     then overwritten.
 *   - A kernel that chooses (pick_1: if_less when a < b, else if_not_less)
 *     reads only the candidate it chooses. Both slots MUST still hold a
 *     buffer.
 *   - Buffers are lent for the call only; the kernel keeps no pointer.
 *   - The entry follows the x86-64 System V calling convention: it
 *     restores the stack pointer and the callee-saved registers (rbx, rbp,
 *     r12 to r15), returns 0 in eax and never unwinds. It leaves the
 *     direction and alignment-check flags clear, the x87 control word as
 *     it found it and the x87 register stack empty with its top unmoved,
 *     MXCSR's control bits as it found them, and every segment selector
 *     and the %fs and %gs bases unchanged. Its code is baseline x86-64
 *     with SSE and SSE2 only; it makes no system call and calls nothing
 *     but its maths function, once.
 *   - A call, the maths function's included, uses at most
 *     KERNELPACK_STACK_BYTES bytes of stack below the caller's stack
 *     pointer (the return address and the red zone are part of it); the
 *     kernel's own code moves the stack pointer at most
 *     KERNELPACK_FRAME_BYTES below its value at the entry. A host MUST
 *     call a kernel with at least KERNELPACK_STACK_BYTES of stack left.
 *
 * Each kernel's slots (number, name, role, element type, count, shape,
 * alignment, NaN rule) are listed by kernelpack/slots.h, beside this header,
 * and by the manifest share/kernelpack/kernels.json. These rules, and how
 * kpack verify and kpack prove check each, are tabled in docs/contract.md.
 *
 * Element types: float32 (IEEE 754 binary32), int32 (two's complement), both
 * 4 bytes little-endian; bool, one byte, written as 0 or 1 and read as true
 * when non-zero.
 *
 * Floating point
 *   Every float32 operation is one IEEE operation rounded once, in the
 *   kernel's defined order: no fused multiply-add, no reassociation, no wider
 *   intermediate, no reciprocal estimates; forms such as +0.0 + x are carried
 *   out. Kernels MUST NOT read, set or restore the caller's floating-point
 *   environment: they compute under it, and the status flags their
 *   arithmetic raises stay raised. The defined results are those of the
 *   default environment (round to nearest even, no flush-to-zero, no
 *   denormals-are-zero, exceptions masked). Which NaN results where NaNs
 *   meet in arithmetic is not defined: where a slot's NaN bits are open,
 *   any NaN is right wherever the definition gives one, and nothing but
 *   the output's NaN bits may depend on which NaN arose. Maxima, masks,
 *   selections and copies define their NaN bits exactly.
 *
 * Threads
 *   Kernels hold no state and take no lock. Any kernels, the same one
 *   included, MAY run concurrently as long as no buffer written by one call
 *   is read or written by another call at the same time.
 *
 * There is no error path: a kernel checks nothing and always returns 0; a
 * call that breaks a precondition above has no defined result.
 */
#ifndef KERNELPACK_CONTRACT_H
#define KERNELPACK_CONTRACT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The most stack one call uses, the maths function's included, and the
 * deepest the kernel's own code moves the stack pointer. */
#define KERNELPACK_STACK_BYTES 16384
#define KERNELPACK_FRAME_BYTES 12288

/* The result of every kernel entry: always 0. */
typedef int32_t kernel_status;

/* A kernel entry: takes the address of slot 0 of the argument array. */
typedef kernel_status (*kernel_entry)(void* const* args);

#ifdef __cplusplus
}
#endif

#endif /* KERNELPACK_CONTRACT_H */
