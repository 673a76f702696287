// roundtrip_1: y_float = float(x); y_int = int(y_float).
//
// x becomes the nearest float32, which is written and then truncated back
// (not x itself), so 2^31 - 64 .. 2^31 - 1 round to 2^31 and give -2^31.
#include "kernelpack/kernel.hpp"
#include "kernelpack/slots.h"

KERNELPACK_ENTRY(roundtrip_1) {
  const float f = kp::to_f32(*kp::in<int32_t>(args, KP_ROUNDTRIP_1_X));
  *kp::out<float>(args, KP_ROUNDTRIP_1_Y_FLOAT) = f;
  *kp::out<int32_t>(args, KP_ROUNDTRIP_1_Y_INT) = kp::to_i32(f);
  return 0;
}
