// unitfold_40: sums[i] = +0.0 + values[i] for 40 elements.
//
// Ten vector blocks, block 0 first: load, add to +0.0, store.
#include "unitfold.hpp"
#include "kernelpack/slots.h"

KERNELPACK_ENTRY(unitfold_40) {
  kp::unitfold<10>(kp::in<float>(args, KP_UNITFOLD_40_VALUES), kp::out<float>(args, KP_UNITFOLD_40_SUMS));
  return 0;
}
