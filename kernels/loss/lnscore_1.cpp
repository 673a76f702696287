// lnscore_1: from gap = ((scaled * 0.9) + base) - estimate,
//   recip_term = (-1.0 / log_arg) * gap
//   log_term   = logf(log_arg) * gap
//
// Slots: 1 log_arg, 2 scaled, 3 base, 4 estimate, 5 recip_term, 6 log_term
//        (float32 1 each, no alignment demand).
//
// Scalar and straight-line: scaled, base and estimate are read in that
// order, then log_arg, once. recip_term is written before the one call of
// the system maths library's logf, log_term after it; gap is kept across
// the call.
#include "kernelpack/kernel.hpp"

extern "C" float logf(float);

KERNELPACK_ENTRY(lnscore_1) {
  const float scaled = kp::read_in_order(kp::in<float>(args, 2));
  const float base = kp::read_in_order(kp::in<float>(args, 3));
  const float estimate = kp::read_in_order(kp::in<float>(args, 4));
  float target = scaled * kp::f32(0x3F666666) /* 0.9f */;
  target = target + base;
  const float gap = target - estimate;

  const float log_arg = kp::read_in_order(kp::in<float>(args, 1));
  const float neg_recip = kp::f32(0xBF800000) /* -1.0f */ / log_arg;
  *kp::out<float>(args, 5) = neg_recip * gap;

  const float log_value = logf(log_arg);
  *kp::out<float>(args, 6) = log_value * gap;
  return 0;
}
