// A correct below3_1 that compares x + 1.0 with 4.0: the sum is exact for
// every x below 3.0 that could reach 4.0 (4.0 - ulp is 3.0 - ulp plus 1.0),
// and rounding keeps the order, so it is x < 3.0 for every input, NaNs and
// infinities too; our comparison cannot tell, the solvers can.
#include "kernelpack/kernel.hpp"
#include "kernelpack/slots.h"

KERNELPACK_ENTRY(below3_1) {
  const float x = *kp::in<float>(args, KP_BELOW3_1_X);
  *kp::out<uint8_t>(args, KP_BELOW3_1_Y) =
      x + kp::f32(0x3F800000) /* 1.0f */ < kp::f32(0x40800000) /* 4.0f */;
  return 0;
}
