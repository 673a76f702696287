// period20_1: y = 1 if fmodf(float(x), 20.0) == 0, else 0.
//
// x becomes the nearest float32; fmodf is the system maths library's,
// called once; its remainder is tested against 0.0 in an ordered comparison,
// so -0.0 counts as zero.
#include "kernelpack/kernel.hpp"
#include "kernelpack/slots.h"

extern "C" float fmodf(float, float);

KERNELPACK_ENTRY(period20_1) {
  const float f = kp::to_f32(*kp::in<int32_t>(args, KP_PERIOD20_1_X));
  const float r = fmodf(f, kp::f32(0x41A00000) /* 20.0f */);
  *kp::out<uint8_t>(args, KP_PERIOD20_1_Y) = r == kp::f32(0x00000000) /* 0.0f */;
  return 0;
}
