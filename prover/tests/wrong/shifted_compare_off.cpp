// shifted_compare's below3_1 with its bound one ulp below 4.0: wrong for
// one input alone, x = 3.0 - ulp (0x403FFFFF), where x + 1.0 is the bound.
#include "kernelpack/kernel.hpp"
#include "kernelpack/slots.h"

KERNELPACK_ENTRY(below3_1) {
  const float x = *kp::in<float>(args, KP_BELOW3_1_X);
  *kp::out<uint8_t>(args, KP_BELOW3_1_Y) =
      x + kp::f32(0x3F800000) /* 1.0f */ < kp::f32(0x407FFFFF) /* 3.99999976f */;
  return 0;
}
