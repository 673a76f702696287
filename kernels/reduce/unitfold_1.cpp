// unitfold_1: sums[0] = +0.0 + values[0].
//
// One scalar addition to a register set to +0.0, one 4-byte store. -0.0
// becomes +0.0 and a signalling NaN comes out quiet.
#include "kernelpack/kernel.hpp"
#include "kernelpack/slots.h"

KERNELPACK_ENTRY(unitfold_1) {
  const float* values = kp::in<float>(args, KP_UNITFOLD_1_VALUES);
  float* sums = kp::out<float>(args, KP_UNITFOLD_1_SUMS);
  _mm_store_ss(sums, _mm_add_ss(kp::zero(), _mm_load_ss(values)));
  return 0;
}
