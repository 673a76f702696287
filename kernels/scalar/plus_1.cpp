// plus_1: y = b + a, rounded once.
#include "kernelpack/kernel.hpp"
#include "kernelpack/slots.h"

KERNELPACK_ENTRY(plus_1) {
  const float a = *kp::in<float>(args, KP_PLUS_1_A);
  const float b = *kp::in<float>(args, KP_PLUS_1_B);
  *kp::out<float>(args, KP_PLUS_1_Y) = b + a;
  return 0;
}
