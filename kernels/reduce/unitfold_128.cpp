// unitfold_128: sums[i] = +0.0 + values[i] for 128 elements.
//
// Slots: 1 values (float32 128, aligned), 2 sums (float32 128, aligned).
//
// 32 vector blocks, block 0 first: load, add to +0.0, store.
#include "unitfold.hpp"

KERNELPACK_ENTRY(unitfold_128) {
  kp::unitfold<32>(kp::in<float>(args, 1), kp::out<float>(args, 2));
  return 0;
}
