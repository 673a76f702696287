// ftoi_1: y = x truncated toward zero; NaN, infinities and values outside
// [-2^31, 2^31) give -2^31.
#include "kernelpack/kernel.hpp"
#include "kernelpack/slots.h"

KERNELPACK_ENTRY(ftoi_1) {
  *kp::out<int32_t>(args, KP_FTOI_1_Y) = kp::to_i32(*kp::in<float>(args, KP_FTOI_1_X));
  return 0;
}
