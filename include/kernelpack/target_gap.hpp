// The scalar target-and-gap step shared by gapsq_1 and lnscore_1:
//
//   target = (scaled * 0.9) + base      (product rounded first)
//   gap    = target - estimate
//
// scaled, base and estimate are read once each, in that order, from the
// slots given.
#ifndef KERNELPACK_TARGET_GAP_HPP
#define KERNELPACK_TARGET_GAP_HPP

#include "kernelpack/kernel.hpp"

namespace kp {

inline float target_gap(void* const* args, int scaled_slot, int base_slot, int estimate_slot) {
  const float scaled = read_in_order(in<float>(args, scaled_slot));
  const float base = read_in_order(in<float>(args, base_slot));
  const float estimate = read_in_order(in<float>(args, estimate_slot));
  float target = scaled * f32(0x3F666666) /* 0.9f */;
  target = target + base;
  return target - estimate;
}

}  // namespace kp

#endif  // KERNELPACK_TARGET_GAP_HPP
