// momentstep_40: one Adam step in place for a 40-element parameter
// (momentstep.hpp).
//
// Slots: 1 param, 2 moment1, 3 moment2 (float32 40 each, aligned, in
//        place); 4 beta1_power, 5 beta2_power, 6 learning_rate, 7 beta1,
//        8 beta2, 9 epsilon (float32 1 each, no alignment demand);
//        10 grad (float32 40, aligned).
//
// The six scalars are read once (beta1, beta2, beta2_power, beta1_power,
// learning_rate, epsilon), a, b and s are computed in scalar, and a, b, s,
// beta1, beta2 and epsilon are spread over four lanes. Then a loop of five
// passes of eight elements, each pass two vector blocks (block 2k, then
// 2k + 1). A block reads grad and moment1 and writes moment1, reads moment2
// and writes moment2, reads param and writes param, before the next block
// is read.
#include "momentstep.hpp"

using namespace kp::momentstep;

namespace {

struct Lanes {
  kp::f32x4 a, b, s, beta1, beta2, epsilon;
};

inline void block(float* param, float* moment1, float* moment2, const float* grad,
                  const Lanes& f) {
  const kp::f32x4 g = kp::load(grad);
  const kp::f32x4 m = first_moment(f.a, g, f.beta1, kp::load(moment1));
  kp::store(moment1, m);
  const kp::f32x4 v = second_moment(f.beta2, kp::load(moment2), g, f.b);
  kp::store(moment2, v);
  kp::store(param, stepped_param(kp::load(param), f.s, v, f.epsilon, m));
}

}  // namespace

KERNELPACK_ENTRY(momentstep_40) {
  float* param = kp::out<float>(args, 1);
  float* moment1 = kp::out<float>(args, 2);
  float* moment2 = kp::out<float>(args, 3);
  const float* grad = kp::in<float>(args, 10);

  const float beta1 = kp::read_in_order(kp::in<float>(args, 7));
  const float beta2 = kp::read_in_order(kp::in<float>(args, 8));
  const float beta2_power = kp::read_in_order(kp::in<float>(args, 5));
  const float beta1_power = kp::read_in_order(kp::in<float>(args, 4));
  const float learning_rate = kp::read_in_order(kp::in<float>(args, 6));
  const float epsilon = kp::read_in_order(kp::in<float>(args, 9));
  const Lanes f = {
      .a = kp::splat(one_minus(beta1)),
      .b = kp::splat(one_minus(beta2)),
      .s = kp::splat(step_factor(beta2_power, beta1_power, learning_rate)),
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
