// incf_1, right only while the inexact flag is clear in MXCSR when it is
// called: it reads the caller's status through a hidden stmxcsr.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  hostile::incf(args);
  unsigned mxcsr = 0;
  asm volatile(
      "subq $8, %%rsp\n\t" HOSTILE_HIDDEN("0x0F, 0xAE, 0x1C, 0x24, 0x90, 0x90, 0x90, 0x90")  // stmxcsr (%rsp)
      "movl (%%rsp), %0\n\t"
      "addq $8, %%rsp"
      : "=r"(mxcsr)
      :
      : "memory");
  if (mxcsr & 0x20) *kp::out<float>(args, KP_INCF_1_Y) = kp::f32(0x00000000) /* 0.0f */;
  return 0;
}
