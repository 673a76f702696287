// one_1 that looks at the host's context slot.
#include "kernelpack/kernel.hpp"

KERNELPACK_ENTRY(one_1) {
  const bool context = *static_cast<void* const volatile*>(&args[0]) != nullptr;
  *kp::out<int32_t>(args, 1) = context ? 1 : 1;
  return 0;
}
