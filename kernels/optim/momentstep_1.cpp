// momentstep_1: one Adam step in place for a one-element parameter
// (momentstep.hpp).
//
// Scalar and straight-line, in this order: beta1, grad and moment1 are read
// and moment1 written; beta2 and moment2 read and moment2 written; then
// beta2_power, beta1_power, learning_rate, epsilon and param read and param
// written.
#include "momentstep.hpp"
#include "kernelpack/slots.h"

using namespace kp::momentstep;

KERNELPACK_ENTRY(momentstep_1) {
  float* param = kp::out<float>(args, KP_MOMENTSTEP_1_PARAM);
  float* moment1 = kp::out<float>(args, KP_MOMENTSTEP_1_MOMENT1);
  float* moment2 = kp::out<float>(args, KP_MOMENTSTEP_1_MOMENT2);

  const float beta1 = kp::read_in_order(kp::in<float>(args, KP_MOMENTSTEP_1_BETA1));
  const float grad = kp::read_in_order(kp::in<float>(args, KP_MOMENTSTEP_1_GRAD));
  const float old_moment1 = kp::read_in_order(moment1);
  const float m = first_moment(one_minus(beta1), grad, beta1, old_moment1);
  *moment1 = m;

  const float beta2 = kp::read_in_order(kp::in<float>(args, KP_MOMENTSTEP_1_BETA2));
  const float old_moment2 = kp::read_in_order(moment2);
  const float v = second_moment(beta2, old_moment2, grad, one_minus(beta2));
  *moment2 = v;

  const float beta2_power = kp::read_in_order(kp::in<float>(args, KP_MOMENTSTEP_1_BETA2_POWER));
  const float beta1_power = kp::read_in_order(kp::in<float>(args, KP_MOMENTSTEP_1_BETA1_POWER));
  const float learning_rate = kp::read_in_order(kp::in<float>(args, KP_MOMENTSTEP_1_LEARNING_RATE));
  const float epsilon = kp::read_in_order(kp::in<float>(args, KP_MOMENTSTEP_1_EPSILON));
  const float old_param = kp::read_in_order(param);
  *param = stepped_param(old_param, step_size(beta2_power, beta1_power, learning_rate), v, epsilon, m);
  return 0;
}
