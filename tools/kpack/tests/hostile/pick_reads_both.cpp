// pick_1 that reads both candidates and then selects the value: right
// results, but it touches the slot it does not choose.
#include "hostile.h"

KERNELPACK_ENTRY(pick_1) {
  const float a = *kp::in<float>(args, KP_PICK_1_A), b = *kp::in<float>(args, KP_PICK_1_B);
  const uint32_t if_less = *static_cast<const volatile uint32_t*>(args[KP_PICK_1_IF_LESS]);
  const uint32_t if_not_less = *static_cast<const volatile uint32_t*>(args[KP_PICK_1_IF_NOT_LESS]);
  *kp::out<uint32_t>(args, KP_PICK_1_Y) = a < b ? if_less : if_not_less;
  return 0;
}
