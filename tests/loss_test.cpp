// The loss-term kernels beyond the case tables and the random comparison:
// the two slot orders of gapsq_32 against each other, a base full of the
// sentinel and its neighbours, lnscore_1 over every exponent of log_arg,
// and the element-wise kernels under a permutation of their elements.
#include <gtest/gtest.h>

#include "elementwise.h"
#include "bits/accept.h"
#include "kernelpack/slots.h"
#include "support.h"

namespace kp::test {
namespace {

// -1.0, its two neighbours, or a random value (special or not).
std::uint32_t sentinel_heavy(bits::Rng& rng) {
  switch (rng() % 4) {
    case 0: return bits::kNegOne;
    case 1: return 0xBF800001u;
    case 2: return 0xBF7FFFFFu;
    default: return bits::random_bits(catalog::Type::f32, rng, 0.3);
  }
}

// Random frames of gapsq_32a with base drawn sentinel-heavy.
host::Frame gapsq_inputs(bits::Rng& rng, double special_rate) {
  const catalog::Kernel& k = kernel("gapsq_32a");
  host::Frame f(k);
  checker::fill_random(f, rng, special_rate);
  for (std::size_t i = 0; i < 32; ++i) f.set(KP_GAPSQ_32A_BASE, i, sentinel_heavy(rng));
  return f;
}

TEST(Gapsq32, SlotOrdersGiveIdenticalBits) {
  const catalog::Kernel& a = kernel("gapsq_32a");
  const catalog::Kernel& b = kernel("gapsq_32b");
  bits::Rng rng(0x32A32B);
  for (double special : {0.0, 0.3, 1.0}) {
    for (int trial = 0; trial < 50; ++trial) {
      host::Frame fa = gapsq_inputs(rng, special);
      host::Frame fb(b);
      // The same values, each in the slot of its name in the other order.
      for (std::size_t slot = 1; slot <= a.arity(); ++slot) {
        const std::size_t other = b.find_slot(a.slot(slot).name);
        ASSERT_NE(other, 0u);
        for (std::size_t i = 0; i < 32; ++i) fb.set(other, i, fa.get(slot, i));
      }
      ASSERT_EQ(fa.call(entry("gapsq_32a")), 0);
      ASSERT_EQ(fb.call(entry("gapsq_32b")), 0);
      for (auto [out_a, out_b] : {std::pair{KP_GAPSQ_32A_WEIGHTED_GAP, KP_GAPSQ_32B_WEIGHTED_GAP},
                                  std::pair{KP_GAPSQ_32A_GAP_SQ, KP_GAPSQ_32B_GAP_SQ}}) {
        // NaN bits are compared only where the catalog fixes them.
        const catalog::Slot& slot = a.slot(out_a);
        for (std::size_t i = 0; i < 32; ++i) {
          const std::uint32_t vb = fb.get(out_b, i), va = fa.get(out_a, i);
          ASSERT_TRUE(bits::accepts(slot, va, vb))
              << slot.name << "[" << i << "]: " << bits::describe(vb, slot.type) << " against "
              << bits::describe(va, slot.type) << "\ninputs:\n"
              << checker::describe_inputs(fa);
        }
      }
    }
  }
}

TEST(Gapsq32, SentinelHeavyBaseMatchesModel) {
  bits::Rng rng(0xBF800000);
  for (double special : {0.0, 0.2, 1.0}) {
    for (int trial = 0; trial < 60 && !HasFailure(); ++trial) {
      expect_matches_model("gapsq_32a", gapsq_inputs(rng, special));
    }
  }
}

// Every sign and exponent of log_arg with edge and inner mantissas, for a
// positive, a negative and a zero gap: the logarithm's argument and result
// pass unchanged.
TEST(Lnscore1, EveryExponentOfLogArgMatchesModel) {
  const catalog::Kernel& k = kernel("lnscore_1");
  const kernel_entry run = entry("lnscore_1");
  const kernel_entry model = models::find("lnscore_1");
  ASSERT_NE(run, nullptr);
  ASSERT_NE(model, nullptr);
  const std::uint32_t mantissas[] = {0x000000, 0x000001, 0x2AAAAA, 0x400000,
                                     0x555555, 0x7FFFFE, 0x7FFFFF, 0x0BEEF0};
  const std::uint32_t gaps[] = {0x40A00000 /* 5 */, 0xBE4CCCCD /* -0.2 */, bits::kPosZero};
  host::Frame inputs(k), want(k), got(k);
  for (std::uint32_t gap : gaps) {
    for (std::uint32_t top = 0; top < 512; ++top) {
      for (std::uint32_t m : mantissas) {
        inputs.set(KP_LNSCORE_1_LOG_ARG, 0, top << 23 | m);
        inputs.set(KP_LNSCORE_1_BASE, 0, gap);  // scaled and estimate stay +0
        checker::run_model(model, inputs, want);
        checker::prepare(got, inputs, checker::kKernelPrefill);
        ASSERT_EQ(run(got.args().data()), 0);
        const auto miss = checker::compare(want, got);
        ASSERT_FALSE(miss) << miss->text << "\ninputs:\n" << checker::describe_inputs(inputs);
      }
    }
  }
}

class LossPermutationTest : public testing::TestWithParam<std::string> {};

TEST_P(LossPermutationTest, PermutingElementsPermutesOutputs) {
  bits::Rng rng(0x9E3779B9);
  for (double special : {0.0, 0.3}) {
    for (int trial = 0; trial < 20 && !HasFatalFailure(); ++trial) {
      expect_permutes_alike(GetParam(), rng, special);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Loss, LossPermutationTest,
                         testing::Values("gapsq_32a", "gapsq_32b", "centerscale_40"), param_name);

}  // namespace
}  // namespace kp::test
