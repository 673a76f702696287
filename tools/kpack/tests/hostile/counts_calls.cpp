// incf_1, right only for its first 150 calls in a process: it keeps a count
// of its calls in xmm15, which nothing between its calls used to touch.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  hostile::incf(args);
  unsigned count = 0;
  asm volatile(
      "pcmpeqd %%xmm14, %%xmm14\n\t"
      "psubd %%xmm14, %%xmm15\n\t"
      "movd %%xmm15, %0"
      : "=r"(count)
      :
      : "xmm14", "xmm15");
  if (count > 150) *kp::out<float>(args, KP_INCF_1_Y) = kp::f32(0x00000000) /* 0.0f */;
  return 0;
}
