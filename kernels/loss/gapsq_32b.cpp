// gapsq_32b: the masked target difference over 32 elements (gapsq_32.hpp),
// with its inputs in another slot order.
//
// Slots: 1 scaled, 2 weight, 3 estimate, 4 base, 5 weighted_gap, 6 gap_sq
//        (float32 32 each, aligned).
#include "gapsq_32.hpp"

KERNELPACK_ENTRY(gapsq_32b) {
  kp::gapsq_32({.base = kp::in<float>(args, 4),
                .scaled = kp::in<float>(args, 1),
                .estimate = kp::in<float>(args, 3),
                .weight = kp::in<float>(args, 2),
                .weighted_gap = kp::out<float>(args, 5),
                .gap_sq = kp::out<float>(args, 6)});
  return 0;
}
