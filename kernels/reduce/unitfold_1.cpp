// unitfold_1: sums[0] = +0.0 + values[0].
//
// Slots: 1 values (float32 1), 2 sums (float32 1); no alignment demand.
//
// One scalar addition to a register set to +0.0, one 4-byte store. -0.0
// becomes +0.0 and a signalling NaN comes out quiet.
#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(unitfold_1) {
  const float* values = kp::in<float>(args, 1);
  float* sums = kp::out<float>(args, 2);
  _mm_store_ss(sums, _mm_add_ss(kp::zero(), _mm_load_ss(values)));
  return 0;
}
