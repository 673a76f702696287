// incf_1 that adds 1.0 a hundred thousand times in a loop: a chain of
// dependent operations deeper than the prover follows (it stops with the
// reason instead of exhausting its stack).
#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(incf_1) {
  float x = *kp::in<float>(args, 1);
  for (int i = 0; i < 100000; ++i) x = x + kp::f32(0x3F800000);
  *kp::out<float>(args, 2) = x;
  return 0;
}
