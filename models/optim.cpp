#include <cmath>

#include "models.h"
#include "scalar_ops.h"

namespace kp::models {
namespace {

// One Adam step in place over N elements. Slots: 1 param, 2 moment1,
// 3 moment2, 4 beta1_power, 5 beta2_power, 6 learning_rate, 7 beta1,
// 8 beta2, 9 epsilon, 10 grad. Every operation rounded before the next.
template <int N>
kernel_status momentstep(void* const* a) {
  const float one = f32(0x3F800000);  // 1.0f
  const float beta1_power = arg<float>(a, 4);
  const float beta2_power = arg<float>(a, 5);
  const float learning_rate = arg<float>(a, 6);
  const float beta1 = arg<float>(a, 7);
  const float beta2 = arg<float>(a, 8);
  const float epsilon = arg<float>(a, 9);

  // Once per call.
  const float fa = one - beta1;
  const float fb = one - beta2;
  const float c = one - beta2_power;
  const float d = std::sqrt(c);
  const float e = one - beta1_power;
  const float f = d / e;
  const float s = f * learning_rate;  // the learning rate last

  for (int i = 0; i < N; ++i) {
    const float grad = arg<float>(a, 10, i);
    const float ag = fa * grad;
    const float bm = beta1 * arg<float>(a, 2, i);
    const float m = ag + bm;
    put(a, 2, i, m);

    const float bv = beta2 * arg<float>(a, 3, i);
    const float g2 = grad * grad;
    const float g2b = g2 * fb;  // the square rounded first
    const float v = bv + g2b;
    put(a, 3, i, v);

    const float q = std::sqrt(v) + epsilon;
    const float r = s / q;
    const float u = r * m;
    put(a, 1, i, arg<float>(a, 1, i) - u);
  }
  return 0;
}

const Model kModels[] = {
    {"momentstep_40", momentstep<40>},
    {"momentstep_1", momentstep<1>},
};

}  // namespace

std::span<const Model> optim_models() { return kModels; }

}  // namespace kp::models
