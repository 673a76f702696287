// unitfold_40: sums[i] = +0.0 + values[i] for 40 elements.
//
// Slots: 1 values (float32 40, aligned), 2 sums (float32 40, aligned).
//
// Ten vector blocks, block 0 first: load, add to +0.0, store.
#include "unitfold.hpp"

KERNELPACK_ENTRY(unitfold_40) {
  kp::unitfold<10>(kp::in<float>(args, 1), kp::out<float>(args, 2));
  return 0;
}
