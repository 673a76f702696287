// gapsq_32b: the masked target difference over 32 elements (gapsq_32.hpp),
// with its inputs in another slot order.
#include "gapsq_32.hpp"
#include "kernelpack/slots.h"

KERNELPACK_ENTRY(gapsq_32b) {
  kp::gapsq_32({.base = kp::in<float>(args, KP_GAPSQ_32B_BASE),
                .scaled = kp::in<float>(args, KP_GAPSQ_32B_SCALED),
                .estimate = kp::in<float>(args, KP_GAPSQ_32B_ESTIMATE),
                .weight = kp::in<float>(args, KP_GAPSQ_32B_WEIGHT),
                .weighted_gap = kp::out<float>(args, KP_GAPSQ_32B_WEIGHTED_GAP),
                .gap_sq = kp::out<float>(args, KP_GAPSQ_32B_GAP_SQ)});
  return 0;
}
