// A correct plus_1 written the other way round (a + b where the definition
// writes b + a): y's NaN bits are left open, so this is the same kernel.
#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(plus_1) {
  *kp::out<float>(args, 3) = *kp::in<float>(args, 1) + *kp::in<float>(args, 2);
  return 0;
}
