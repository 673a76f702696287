/*
 * Holds the one-element models and the table that names them. Each reads its inputs from the
 * argument slots, counted from 1, applies a step from steps.h, writes the output slots and returns
 * 0. Single-input steps share the unary template, while those with another slot layout have a
 * function of their own.
 */
#include "models.h"
#include "scalar_ops.h"
#include "steps.h"

namespace kp::models {
namespace {

using namespace steps;

// y = F(x) for a one-input, one-output step.
template <class In, class Out, auto F>
kernel_status unary(void* const* a) {
  put<Out>(a, 2, 0, static_cast<Out>(F(arg<In>(a, 1))));
  return 0;
}

kernel_status plus_model(void* const* a) {
  put(a, 3, 0, plus(arg<float>(a, 1), arg<float>(a, 2)));
  return 0;
}

// y = if_less when a < b, else if_not_less; only the chosen slot is read.
kernel_status pick_model(void* const* a) {
  const int chosen = pick_less(arg<float>(a, 1), arg<float>(a, 2)) ? 3 : 4;
  // Copied as raw bits, so a NaN payload passes through unchanged.
  put(a, 5, 0, arg<std::uint32_t>(a, chosen));
  return 0;
}

kernel_status roundtrip_model(void* const* a) {
  const float f = int_to_float(arg<std::int32_t>(a, 1));
  put(a, 2, 0, f);
  // The integer is made from the float f, not from the input, so rounding shows: float cannot hold
  // 16777217.
  put(a, 3, 0, float_to_int(f));
  return 0;
}

kernel_status one_model(void* const* a) {
  put<std::int32_t>(a, 1, 0, 1);
  return 0;
}

const Model kModels[] = {
    {"decay_1", unary<float, float, decay>},
    {"scale_1", unary<float, float, scale>},
    {"incf_1", unary<float, float, incf>},
    {"plus_1", plus_model},
    {"zerominus_1", unary<float, float, zerominus>},
    {"inci_1", unary<std::int32_t, std::int32_t, inci>},
    {"period20_1", unary<std::int32_t, std::uint8_t, period20>},
    {"pick_1", pick_model},
    {"roundtrip_1", roundtrip_model},
    {"below3_1", unary<float, std::uint8_t, below3>},
    {"itof_1", unary<std::int32_t, float, int_to_float>},
    {"ftoi_1", unary<float, std::int32_t, float_to_int>},
    {"invert_1", unary<std::uint8_t, std::uint8_t, invert>},
    {"one_1", one_model},
};

}  // namespace

std::span<const Model> scalar_models() { return kModels; }

}  // namespace kp::models
