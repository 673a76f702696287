// gapsq_1: from gap = ((scaled * 0.9) + base) - estimate,
//   neg_double_gap = +0.0 - (gap + gap)
//   gap_sq         = gap * gap
//
// Scalar and straight-line: scaled, base and estimate are read in that
// order, then neg_double_gap is written and after it gap_sq. The
// subtraction from +0.0 is carried out (a zero gap of either sign gives
// +0.0), never replaced by a negation.
#include "kernelpack/kernel.hpp"
#include "kernelpack/target_gap.hpp"
#include "kernelpack/slots.h"

KERNELPACK_ENTRY(gapsq_1) {
  const float gap = kp::target_gap(args, KP_GAPSQ_1_SCALED, KP_GAPSQ_1_BASE, KP_GAPSQ_1_ESTIMATE);

  const float twice = gap + gap;
  *kp::out<float>(args, KP_GAPSQ_1_NEG_DOUBLE_GAP) = kp::f32(0x00000000) /* +0.0f */ - twice;
  *kp::out<float>(args, KP_GAPSQ_1_GAP_SQ) = gap * gap;
  return 0;
}
