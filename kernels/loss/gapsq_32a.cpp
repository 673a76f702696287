// gapsq_32a: the masked target difference over 32 elements (gapsq_32.hpp).
//
// Slots: 1 base, 2 scaled, 3 estimate, 4 weight, 5 weighted_gap, 6 gap_sq
//        (float32 32 each, aligned).
#include "gapsq_32.hpp"

KERNELPACK_ENTRY(gapsq_32a) {
  kp::gapsq_32({.base = kp::in<float>(args, 1),
                .scaled = kp::in<float>(args, 2),
                .estimate = kp::in<float>(args, 3),
                .weight = kp::in<float>(args, 4),
                .weighted_gap = kp::out<float>(args, 5),
                .gap_sq = kp::out<float>(args, 6)});
  return 0;
}
