// gapsq_1: from gap = ((scaled * 0.9) + base) - estimate,
//   neg_double_gap = +0.0 - (gap + gap)
//   gap_sq         = gap * gap
//
// Slots: 1 estimate, 2 base, 3 scaled, 4 neg_double_gap, 5 gap_sq
//        (float32 1 each, no alignment demand).
//
// Scalar and straight-line: scaled, base and estimate are read in that
// order, then neg_double_gap is written and after it gap_sq. The
// subtraction from +0.0 is carried out (a zero gap of either sign gives
// +0.0), never replaced by a negation.
#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(gapsq_1) {
  const float scaled = kp::read_in_order(kp::in<float>(args, 3));
  const float base = kp::read_in_order(kp::in<float>(args, 2));
  const float estimate = kp::read_in_order(kp::in<float>(args, 1));
  float target = scaled * kp::f32(0x3F666666) /* 0.9f */;
  target = target + base;
  const float gap = target - estimate;

  const float twice = gap + gap;
  *kp::out<float>(args, 4) = kp::f32(0x00000000) /* +0.0f */ - twice;
  *kp::out<float>(args, 5) = gap * gap;
  return 0;
}
