// invert_1: y = 1 if the byte x is 0, else 0 (any non-zero byte is true).
//
// Slots: 1 x (bool 1), 2 y (bool 1).
#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(invert_1) {
  *kp::out<uint8_t>(args, 2) = *kp::in<uint8_t>(args, 1) == 0;
  return 0;
}
