// unitfold_128: sums[i] = +0.0 + values[i] for 128 elements.
//
// 32 vector blocks, block 0 first: load, add to +0.0, store.
#include "unitfold.hpp"
#include "kernelpack/slots.h"

KERNELPACK_ENTRY(unitfold_128) {
  kp::unitfold<32>(kp::in<float>(args, KP_UNITFOLD_128_VALUES), kp::out<float>(args, KP_UNITFOLD_128_SUMS));
  return 0;
}
