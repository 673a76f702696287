// pick_1 that reads both candidates and then selects the value: right
// results, but it touches the slot it does not choose.
#include "hostile.h"

KERNELPACK_ENTRY(pick_1) {
  const float a = *kp::in<float>(args, 1), b = *kp::in<float>(args, 2);
  const uint32_t if_less = *static_cast<const volatile uint32_t*>(args[3]);
  const uint32_t if_not_less = *static_cast<const volatile uint32_t*>(args[4]);
  *kp::out<uint32_t>(args, 5) = a < b ? if_less : if_not_less;
  return 0;
}
