// momentstep_1: one Adam step in place for a one-element parameter
// (momentstep.hpp).
//
// Slots: 1 param, 2 moment1, 3 moment2 (float32 1 each, in place);
//        4 beta1_power, 5 beta2_power, 6 learning_rate, 7 beta1, 8 beta2,
//        9 epsilon, 10 grad (float32 1 each). None needs alignment.
//
// Scalar and straight-line, in this order: beta1, grad and moment1 are read
// and moment1 written; beta2 and moment2 read and moment2 written; then
// beta2_power, beta1_power, learning_rate, epsilon and param read and param
// written.
#include "momentstep.hpp"

using namespace kp::momentstep;

KERNELPACK_ENTRY(momentstep_1) {
  float* param = kp::out<float>(args, 1);
  float* moment1 = kp::out<float>(args, 2);
  float* moment2 = kp::out<float>(args, 3);

  const float beta1 = kp::read_in_order(kp::in<float>(args, 7));
  const float grad = kp::read_in_order(kp::in<float>(args, 10));
  const float old_moment1 = kp::read_in_order(moment1);
  const float m = first_moment(one_minus(beta1), grad, beta1, old_moment1);
  *moment1 = m;

  const float beta2 = kp::read_in_order(kp::in<float>(args, 8));
  const float old_moment2 = kp::read_in_order(moment2);
  const float v = second_moment(beta2, old_moment2, grad, one_minus(beta2));
  *moment2 = v;

  const float beta2_power = kp::read_in_order(kp::in<float>(args, 5));
  const float beta1_power = kp::read_in_order(kp::in<float>(args, 4));
  const float learning_rate = kp::read_in_order(kp::in<float>(args, 6));
  const float epsilon = kp::read_in_order(kp::in<float>(args, 9));
  const float old_param = kp::read_in_order(param);
  const float s = step_factor(beta2_power, beta1_power, learning_rate);
  *param = stepped_param(old_param, s, v, epsilon, m);
  return 0;
}
