// roundtrip_1: y_float = float(x); y_int = int(y_float).
//
// Slots: 1 x (int32 1), 2 y_float (float32 1), 3 y_int (int32 1).
//
// x becomes the nearest float32, which is written and then truncated back
// (not x itself), so 2^31 - 64 .. 2^31 - 1 round to 2^31 and give -2^31.
#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(roundtrip_1) {
  const float f = kp::to_f32(*kp::in<int32_t>(args, 1));
  *kp::out<float>(args, 2) = f;
  *kp::out<int32_t>(args, 3) = kp::to_i32(f);
  return 0;
}
