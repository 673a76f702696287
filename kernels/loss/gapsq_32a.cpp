// gapsq_32a: the masked target difference over 32 elements (gapsq_32.hpp).
#include "gapsq_32.hpp"
#include "kernelpack/slots.h"

// Binds this kernel's argument slots to the named fields of GapsqSlots; the arithmetic is shared,
// so changing it also changes gapsq_32b.
KERNELPACK_ENTRY(gapsq_32a) {
  // All six pointers must be 16-byte aligned, because gapsq_32 uses aligned loads and stores.
  kp::gapsq_32({.base = kp::in<float>(args, KP_GAPSQ_32A_BASE),
                .scaled = kp::in<float>(args, KP_GAPSQ_32A_SCALED),
                .estimate = kp::in<float>(args, KP_GAPSQ_32A_ESTIMATE),
                .weight = kp::in<float>(args, KP_GAPSQ_32A_WEIGHT),
                .weighted_gap = kp::out<float>(args, KP_GAPSQ_32A_WEIGHTED_GAP),
                .gap_sq = kp::out<float>(args, KP_GAPSQ_32A_GAP_SQ)});
  return 0;
}
