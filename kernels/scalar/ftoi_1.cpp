// ftoi_1: y = x truncated toward zero; NaN, infinities and values outside
// [-2^31, 2^31) give -2^31.
//
// Slots: 1 x (float32 1), 2 y (int32 1).
#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(ftoi_1) {
  *kp::out<int32_t>(args, 2) = kp::to_i32(*kp::in<float>(args, 1));
  return 0;
}
