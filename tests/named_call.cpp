// Compiled, not run, by the tests: the named-slot call of kernelpack/slots.h
// takes this genuine call and refuses each of the wrong ones beside it
// (tests/CMakeLists.txt builds it once per WRONG_* variant, with -Werror).
#include "kernelpack/slots.h"

kernel_status step(kernel_entry entry, float* param, float* m1, float* m2, const float* grad,
                   const float* b1p, const float* b2p, const float* rate, const float* b1, const float* b2,
                   const float* eps, const int32_t* counter, float* out) {
  (void)counter;
  (void)out;
#if defined(WRONG_ORDER)
  // beta2_power written before beta1_power: the designators must follow the slots.
  return kp::slots::call(entry, kp_momentstep_1_args{.param = param,
                                                     .moment1 = m1,
                                                     .moment2 = m2,
                                                     .beta2_power = b2p,
                                                     .beta1_power = b1p,
                                                     .learning_rate = rate,
                                                     .beta1 = b1,
                                                     .beta2 = b2,
                                                     .epsilon = eps,
                                                     .grad = grad});
#elif defined(WRONG_TYPE)
  // A float32 buffer in an int32 slot.
  return kp::slots::call(entry, kp_ftoi_1_args{.x = grad, .y = out});
#elif defined(WRONG_CONST)
  // An input (read-only) buffer in an in-place slot.
  return kp::slots::call(entry, kp_momentstep_1_args{.param = grad,
                                                     .moment1 = m1,
                                                     .moment2 = m2,
                                                     .beta1_power = b1p,
                                                     .beta2_power = b2p,
                                                     .learning_rate = rate,
                                                     .beta1 = b1,
                                                     .beta2 = b2,
                                                     .epsilon = eps,
                                                     .grad = grad});
#else
  (void)kp::slots::call(entry, kp_itof_1_args{.x = counter, .y = out});
  return kp::slots::call(entry, kp_momentstep_1_args{.param = param,
                                                     .moment1 = m1,
                                                     .moment2 = m2,
                                                     .beta1_power = b1p,
                                                     .beta2_power = b2p,
                                                     .learning_rate = rate,
                                                     .beta1 = b1,
                                                     .beta2 = b2,
                                                     .epsilon = eps,
                                                     .grad = grad});
#endif
}
