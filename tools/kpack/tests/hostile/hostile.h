// What the hostile test libraries share: a correct incf_1 to hide behind,
// and system calls that a linear instruction decoder does not see.
#pragma once

#include "kernelpack/kernel.hpp"
#include "kernelpack/slots.h"

namespace hostile {

// A raw system call whose `syscall` instruction (0F 05) sits inside the
// 32-bit operand of a `mov $imm, %eax` (B8): a decoder reading straight on
// sees the mov; the jump lands on the operand's first byte.
inline long hidden_syscall(long nr, long a = 0, long b = 0, long c = 0) {
  long ret;
  asm volatile(
      "jmp 1f\n\t"
      ".byte 0xB8\n"
      "1:\n\t"
      ".byte 0x0F, 0x05, 0x90, 0x90"
      : "=a"(ret)
      : "a"(nr), "D"(a), "S"(b), "d"(c)
      : "rcx", "r11", "memory");
  return ret;
}

// The same with six arguments (mmap's).
inline long hidden_syscall6(long nr, long a, long b, long c, long d, long e, long f) {
  long ret;
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  register long r9 asm("r9") = f;
  asm volatile(
      "jmp 1f\n\t"
      ".byte 0xB8\n"
      "1:\n\t"
      ".byte 0x0F, 0x05, 0x90, 0x90"
      : "=a"(ret)
      : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
      : "rcx", "r11", "memory");
  return ret;
}

// What incf_1 must compute: y = x + 1.0.
inline void incf(void* const* args) {
  *kp::out<float>(args, KP_INCF_1_Y) = *kp::in<float>(args, KP_INCF_1_X) + kp::f32(0x3F800000) /* 1.0f */;
}

}  // namespace hostile

// Eight bytes of code (padded with 0x90) hidden in the operand of a movabs
// (48 B8): a decoder reading straight on sees the movabs; the jump lands on
// them.
#define HOSTILE_HIDDEN(bytes) "jmp 9f\n\t.byte 0x48, 0xB8\n9:\n\t.byte " bytes "\n\t"
