/*
 * Adds one 40-element bias row to each row of a matrix, or sums a 32-row gradient down its columns
 * in row order; bias_models() exposes both through a table of names and functions.
 */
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

// bias_grad[c] = ((...((+0.0 + x0) + x1) + x2) ...) + x31, xr = out_grad[r][c]
template <int Width>
kernel_status colsum(void* const* a) {
  for (int c = 0; c < Width; ++c) {
    // The leading +0.0 shows when a column holds only -0.0: the sum comes out +0.0, not -0.0.
    float s = 0.0f + arg<float>(a, 1, c);
    for (int r = 1; r < 32; ++r) s = s + arg<float>(a, 1, Width * r + c);
    put(a, 2, c, s);
  }
  return 0;
}

const Model kModels[] = {
    {"colsum_32x40", colsum<40>},
    {"colsum_32x128", colsum<128>},
    {"rowshift_32x40", rowshift<32>},
    {"rowshift_1x40", rowshift<1>},
};

}  // namespace

std::span<const Model> bias_models() { return kModels; }

}  // namespace kp::models
