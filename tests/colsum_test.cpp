// Properties of the column sums beyond the model comparison: the two widths
// agree, and bias_grad's old content never shows, although colsum_32x128
// keeps running sums in it.
#include <gtest/gtest.h>

#include "kernelpack/slots.h"
#include "support.h"

namespace kp::test {
namespace {

TEST(Colsum, First40ColumnsOfWideEqualNarrow) {
  const catalog::Kernel& wide = kernel("colsum_32x128");
  const catalog::Kernel& narrow = kernel("colsum_32x40");
  bits::Rng rng(40128);
  for (double special : {0.0, 0.1, 0.5}) {
    for (int trial = 0; trial < 20; ++trial) {
      host::Frame w(wide), n(narrow);
      checker::fill_random(w, rng, special);
      for (std::size_t r = 0; r < 32; ++r) {
        for (std::size_t c = 0; c < 40; ++c)
          n.set(KP_COLSUM_32X40_OUT_GRAD, 40 * r + c, w.get(KP_COLSUM_32X128_OUT_GRAD, 128 * r + c));
      }
      ASSERT_EQ(w.call(entry("colsum_32x128")), 0);
      ASSERT_EQ(n.call(entry("colsum_32x40")), 0);
      for (std::size_t c = 0; c < 40; ++c) {
        // Both sum the same column in the same order; only NaN payloads may
        // differ, as bias_grad leaves them open.
        const auto miss =
            bits::compare(narrow, KP_COLSUM_32X40_BIAS_GRAD, c, w.get(KP_COLSUM_32X128_BIAS_GRAD, c),
                          n.get(KP_COLSUM_32X40_BIAS_GRAD, c));
        ASSERT_FALSE(miss) << miss->text << ", special rate " << special;
      }
    }
  }
}

// What bias_grad holds before the call, as bit patterns for every element.
const std::uint32_t kPrefills[] = {
    bits::kPosZero, bits::kQuietNan, bits::kSignalingNan, 0xFFFFFFFFu,
    bits::kInf,     bits::kNegInf,   bits::kMaxFloat,     bits::kNegZero,
};

// Both widths have the same two slots.
static_assert(KP_COLSUM_32X40_BIAS_GRAD == KP_COLSUM_32X128_BIAS_GRAD);
constexpr std::size_t kBiasGrad = KP_COLSUM_32X40_BIAS_GRAD;

TEST(Colsum, PriorBiasGradNeverShows) {
  for (const char* name : {"colsum_32x128", "colsum_32x40"}) {
    const catalog::Kernel& k = kernel(name);
    bits::Rng rng(77);
    for (int trial = 0; trial < 10; ++trial) {
      host::Frame inputs(k);
      checker::fill_random(inputs, rng, 0.2);
      host::Frame clean(k);
      clean.copy_inputs_from(inputs);
      clean.fill(kBiasGrad, 0);
      ASSERT_EQ(clean.call(entry(name)), 0);
      std::vector<std::uint32_t> prefills(std::begin(kPrefills), std::end(kPrefills));
      prefills.push_back(static_cast<std::uint32_t>(rng()));
      for (std::uint32_t prefill : prefills) {
        host::Frame f(k);
        f.copy_inputs_from(inputs);
        f.fill(kBiasGrad, prefill);
        f.set(kBiasGrad, 127 % k.slot(kBiasGrad).count, ~prefill);  // not one uniform pattern
        ASSERT_EQ(f.call(entry(name)), 0);
        for (std::size_t c = 0; c < k.slot(kBiasGrad).count; ++c) {
          ASSERT_EQ(f.get(kBiasGrad, c), clean.get(kBiasGrad, c))
              << name << " column " << c << " with bias_grad prefilled "
              << bits::describe(prefill, catalog::Type::f32);
        }
      }
    }
  }
}

}  // namespace
}  // namespace kp::test
