// unitfold_1 as a plain copy where +0.0 + x is defined.
#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(unitfold_1) {
  *kp::out<uint32_t>(args, 2) = *kp::in<uint32_t>(args, 1);
  return 0;
}
