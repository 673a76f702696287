#include <math.h>

#include "models.h"
#include "scalar_ops.h"

namespace kp::models {
namespace {

constexpr std::uint32_t kScale = 0x3F666666;           // 0.9f
constexpr std::uint32_t kSentinel = 0xBF800000;        // -1.0f
constexpr std::uint32_t kSentinelTarget = 0x3F800000;  // 1.0f

// The slots of one gapsq_32 slot order.
struct GapsqSlots {
  int base, scaled, estimate, weight, weighted_gap, gap_sq;
};

// For each element, every step rounded before the next:
//   candidate = (scaled * 0.9) + base
//   target = 1.0 if base == -1.0 (ordered), else candidate
//   gap = estimate - target; gap_sq = gap * gap; weighted_gap = gap * weight
template <GapsqSlots S>
kernel_status gapsq_32(void* const* a) {
  for (int i = 0; i < 32; ++i) {
    const float base = arg<float>(a, S.base, i);
    float candidate = arg<float>(a, S.scaled, i) * f32(kScale);
    candidate = candidate + base;
    const float target = base == f32(kSentinel) ? f32(kSentinelTarget) : candidate;
    const float gap = arg<float>(a, S.estimate, i) - target;
    put(a, S.gap_sq, i, gap * gap);
    put(a, S.weighted_gap, i, gap * arg<float>(a, S.weight, i));
  }
  return 0;
}

// result[i] = (source[i] - shift) * multiplier[i]
kernel_status centerscale_40(void* const* a) {
  const float shift = arg<float>(a, 1);
  for (int i = 0; i < 40; ++i) {
    const float difference = arg<float>(a, 3, i) - shift;
    put(a, 4, i, difference * arg<float>(a, 2, i));
  }
  return 0;
}

// gap = ((scaled * 0.9) + base) - estimate; note the sign, the opposite of
// gapsq_32's.
float scalar_gap(float scaled, float base, float estimate) {
  float target = scaled * f32(kScale);
  target = target + base;
  return target - estimate;
}

// recip_term = (-1.0 / log_arg) * gap, log_term = logf(log_arg) * gap, with
// the maths library's own single-precision logarithm.
kernel_status lnscore_1(void* const* a) {
  const float gap = scalar_gap(arg<float>(a, 2), arg<float>(a, 3), arg<float>(a, 4));
  const float log_arg = arg<float>(a, 1);
  const float neg_recip = f32(0xBF800000) /* -1.0f */ / log_arg;
  put(a, 5, 0, neg_recip * gap);
  const float log_value = ::logf(log_arg);
  put(a, 6, 0, log_value * gap);
  return 0;
}

// neg_double_gap = +0.0 - (gap + gap), gap_sq = gap * gap
kernel_status gapsq_1(void* const* a) {
  const float gap = scalar_gap(arg<float>(a, 3), arg<float>(a, 2), arg<float>(a, 1));
  const float twice = gap + gap;
  put(a, 4, 0, f32(0x00000000) /* +0.0f */ - twice);
  put(a, 5, 0, gap * gap);
  return 0;
}

const Model kModels[] = {
    {"gapsq_32a", gapsq_32<GapsqSlots{.base = 1, .scaled = 2, .estimate = 3, .weight = 4,
                                      .weighted_gap = 5, .gap_sq = 6}>},
    {"gapsq_32b", gapsq_32<GapsqSlots{.base = 4, .scaled = 1, .estimate = 3, .weight = 2,
                                      .weighted_gap = 5, .gap_sq = 6}>},
    {"centerscale_40", centerscale_40},
    {"lnscore_1", lnscore_1},
    {"gapsq_1", gapsq_1},
};

}  // namespace

std::span<const Model> loss_models() { return kModels; }

}  // namespace kp::models
