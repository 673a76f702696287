// gapsq_1 with its target, (scaled * 0.9) + base, taken in double precision
// and rounded once.
#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(gapsq_1) {
  const float estimate = *kp::in<float>(args, 1);
  const double wide =
      static_cast<double>(*kp::in<float>(args, 3)) * static_cast<double>(kp::f32(0x3F666666)) +
      static_cast<double>(*kp::in<float>(args, 2));
  const float gap = static_cast<float>(wide) - estimate;
  *kp::out<float>(args, 4) = kp::f32(0) - (gap + gap);
  *kp::out<float>(args, 5) = gap * gap;
  return 0;
}
