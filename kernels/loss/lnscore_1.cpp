// lnscore_1: from gap = ((scaled * 0.9) + base) - estimate,
//   recip_term = (-1.0 / log_arg) * gap
//   log_term   = logf(log_arg) * gap
//
// Scalar and straight-line: scaled, base and estimate are read in that
// order, then log_arg, once. recip_term is written before the one call of
// the system maths library's logf, log_term after it; gap is kept across
// the call.
#include "kernelpack/kernel.hpp"
#include "kernelpack/target_gap.hpp"
#include "kernelpack/slots.h"

extern "C" float logf(float);

KERNELPACK_ENTRY(lnscore_1) {
  const float gap = kp::target_gap(args, KP_LNSCORE_1_SCALED, KP_LNSCORE_1_BASE, KP_LNSCORE_1_ESTIMATE);

  const float log_arg = kp::read_in_order(kp::in<float>(args, KP_LNSCORE_1_LOG_ARG));
  const float neg_recip = kp::f32(0xBF800000) /* -1.0f */ / log_arg;
  *kp::out<float>(args, KP_LNSCORE_1_RECIP_TERM) = neg_recip * gap;

  const float log_value = logf(log_arg);
  *kp::out<float>(args, KP_LNSCORE_1_LOG_TERM) = log_value * gap;
  return 0;
}
