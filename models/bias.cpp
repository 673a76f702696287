#include "models.h"
#include "scalar_ops.h"

namespace kp::models {
namespace {

// shifted[r][c] = rows[r][c] + bias[c]
template <int Rows>
kernel_status rowshift(void* const* a) {
  for (int r = 0; r < Rows; ++r) {
    for (int c = 0; c < 40; ++c) {
      put(a, 3, 40 * r + c, arg<float>(a, 1, 40 * r + c) + arg<float>(a, 2, c));
    }
  }
  return 0;
}

const Model kModels[] = {
    {"rowshift_32x40", rowshift<32>},
    {"rowshift_1x40", rowshift<1>},
};

}  // namespace

std::span<const Model> bias_models() { return kModels; }

}  // namespace kp::models
