// momentstep_40: one Adam step in place for a 40-element parameter
// (momentstep.hpp).
//
// The six scalars are read once (beta1, beta2, beta2_power, beta1_power,
// learning_rate, epsilon), one_minus_beta1, one_minus_beta2 and step_size
// are computed in scalar, and those three, beta1, beta2 and epsilon are
// spread over four lanes. Then a loop of five
// passes of eight elements, each pass two vector blocks (block 2k, then
// 2k + 1). A block reads grad and moment1 and writes moment1, reads moment2
// and writes moment2, reads param and writes param, before the next block
// is read.
#include "momentstep.hpp"
#include "kernelpack/slots.h"

using namespace kp::momentstep;

namespace {

struct Lanes {
  kp::f32x4 one_minus_beta1, one_minus_beta2, step_size, beta1, beta2, epsilon;
};

inline void block(float* param, float* moment1, float* moment2, const float* grad, const Lanes& f) {
  const kp::f32x4 g = kp::load(grad);
  const kp::f32x4 m = first_moment(f.one_minus_beta1, g, f.beta1, kp::load(moment1));
  kp::store(moment1, m);
  const kp::f32x4 v = second_moment(f.beta2, kp::load(moment2), g, f.one_minus_beta2);
  kp::store(moment2, v);
  kp::store(param, stepped_param(kp::load(param), f.step_size, v, f.epsilon, m));
}

}  // namespace

KERNELPACK_ENTRY(momentstep_40) {
  float* param = kp::out<float>(args, KP_MOMENTSTEP_40_PARAM);
  float* moment1 = kp::out<float>(args, KP_MOMENTSTEP_40_MOMENT1);
  float* moment2 = kp::out<float>(args, KP_MOMENTSTEP_40_MOMENT2);
  const float* grad = kp::in<float>(args, KP_MOMENTSTEP_40_GRAD);

  const float beta1 = kp::read_in_order(kp::in<float>(args, KP_MOMENTSTEP_40_BETA1));
  const float beta2 = kp::read_in_order(kp::in<float>(args, KP_MOMENTSTEP_40_BETA2));
  const float beta2_power = kp::read_in_order(kp::in<float>(args, KP_MOMENTSTEP_40_BETA2_POWER));
  const float beta1_power = kp::read_in_order(kp::in<float>(args, KP_MOMENTSTEP_40_BETA1_POWER));
  const float learning_rate = kp::read_in_order(kp::in<float>(args, KP_MOMENTSTEP_40_LEARNING_RATE));
  const float epsilon = kp::read_in_order(kp::in<float>(args, KP_MOMENTSTEP_40_EPSILON));
  const Lanes f = {
      .one_minus_beta1 = kp::splat(one_minus(beta1)),
      .one_minus_beta2 = kp::splat(one_minus(beta2)),
      .step_size = kp::splat(step_size(beta2_power, beta1_power, learning_rate)),
      .beta1 = kp::splat(beta1),
      .beta2 = kp::splat(beta2),
      .epsilon = kp::splat(epsilon),
  };

#pragma GCC unroll 1
  for (int k = 0; k < 40; k += 8) {
    block(param + k, moment1 + k, moment2 + k, grad + k, f);
    block(param + k + 4, moment1 + k + 4, moment2 + k + 4, grad + k + 4, f);
  }
  return 0;
}
