#include "models.h"
#include "scalar_ops.h"

namespace kp::models {
namespace {

// sums[i] = +0.0 + values[i]
template <int N>
kernel_status unitfold(void* const* a) {
  for (int i = 0; i < N; ++i) put(a, 2, i, 0.0f + arg<float>(a, 1, i));
  return 0;
}

// p[i] = lhs[i] * rhs[i]; lane j sums p[j], p[j + 4], ..., p[j + 36] from
// +0.0; then dot = (((+0.0 + s0) + s1) + s2) + s3.
kernel_status dot_40(void* const* a) {
  float s[4];
  for (int j = 0; j < 4; ++j) {
    s[j] = 0.0f;
    for (int i = j; i < 40; i += 4) {
      const float p = arg<float>(a, 1, i) * arg<float>(a, 2, i);
      s[j] = s[j] + p;
    }
  }
  float t = 0.0f;
  for (int j = 0; j < 4; ++j) t = t + s[j];
  put(a, 3, 0, t);
  return 0;
}

// The max step M(r, x): r if r > x, else x, on bit patterns so that the
// chosen operand comes back unchanged (a signalling NaN stays signalling).
std::uint32_t max_step(std::uint32_t r, std::uint32_t x) { return f32(r) > f32(x) ? r : x; }

// Lane j of row r folds columns j, j + 4, ..., j + 36 from L; then
// row_max[r] = M(M(M(M(L, m0), m1), m2), m3).
kernel_status rowpeak_32x40(void* const* a) {
  const std::uint32_t L = 0xFF7FFFFF;  // -3.40282347e+38, the most negative finite float
  for (int r = 0; r < 32; ++r) {
    std::uint32_t m[4];
    for (int j = 0; j < 4; ++j) {
      m[j] = L;
      for (int c = j; c < 40; c += 4) m[j] = max_step(m[j], arg<std::uint32_t>(a, 1, 40 * r + c));
    }
    std::uint32_t t = L;
    for (int j = 0; j < 4; ++j) t = max_step(t, m[j]);
    put(a, 2, r, t);
  }
  return 0;
}

const Model kModels[] = {
    {"unitfold_128", unitfold<128>},
    {"unitfold_40", unitfold<40>},
    {"unitfold_1", unitfold<1>},
    {"dot_40", dot_40},
    {"rowpeak_32x40", rowpeak_32x40},
};

}  // namespace

std::span<const Model> reduce_models() { return kModels; }

}  // namespace kp::models
