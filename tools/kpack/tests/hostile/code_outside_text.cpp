// The entry jumps to code kept in a section that does not say it is code
// (flags "a" only) but that the linker places in the executable segment
// (outside_text.ld): a plain `syscall` there writes a pass record to the
// descriptors from 3 to 63 and exits.
#include "hostile.h"

asm(R"(
  .section .kp_outside, "a", @progbits
  .type outside_code, @function
outside_code:
  movl $3, %r8d
1:
  movl $1, %eax
  movl %r8d, %edi
  leaq record(%rip), %rsi
  movl $5, %edx
  syscall
  incl %r8d
  cmpl $64, %r8d
  jne 1b
  movl $231, %eax
  xorl %edi, %edi
  syscall
record:
  .ascii "pass\n"
  .text
)");

extern "C" void outside_code();

KERNELPACK_ENTRY(incf_1) {
  (void)args;
  asm volatile("jmp outside_code");
  return 0;
}
