// invert_1: y = 1 if the byte x is 0, else 0 (any non-zero byte is true).
#include "kernelpack/kernel.hpp"
#include "kernelpack/slots.h"

KERNELPACK_ENTRY(invert_1) {
  *kp::out<uint8_t>(args, KP_INVERT_1_Y) = *kp::in<uint8_t>(args, KP_INVERT_1_X) == 0;
  return 0;
}
