// The Adam kernels beyond the case tables: training runs with realistic
// hyper-parameters (random special-heavy inputs make everything NaN and
// prove little), each element of momentstep_40 against momentstep_1 run on
// that element alone, and momentstep_40 under a permutation of its elements.
#include <gtest/gtest.h>

#include <cmath>

#include "elementwise.h"
#include "kernelpack/slots.h"
#include "support.h"

namespace kp::test {
namespace {

// Both Adam kernels have the same slots in the same order.
#define KP_SAME_SLOT(S) static_assert(KP_MOMENTSTEP_40_##S == KP_MOMENTSTEP_1_##S)
KP_SAME_SLOT(PARAM);
KP_SAME_SLOT(MOMENT1);
KP_SAME_SLOT(MOMENT2);
KP_SAME_SLOT(BETA1_POWER);
KP_SAME_SLOT(BETA2_POWER);
KP_SAME_SLOT(LEARNING_RATE);
KP_SAME_SLOT(BETA1);
KP_SAME_SLOT(BETA2);
KP_SAME_SLOT(EPSILON);
KP_SAME_SLOT(GRAD);
#undef KP_SAME_SLOT
constexpr std::size_t kParam = KP_MOMENTSTEP_40_PARAM, kMoment1 = KP_MOMENTSTEP_40_MOMENT1,
                      kMoment2 = KP_MOMENTSTEP_40_MOMENT2, kBeta1Power = KP_MOMENTSTEP_40_BETA1_POWER,
                      kBeta2Power = KP_MOMENTSTEP_40_BETA2_POWER,
                      kLearningRate = KP_MOMENTSTEP_40_LEARNING_RATE, kBeta1 = KP_MOMENTSTEP_40_BETA1,
                      kBeta2 = KP_MOMENTSTEP_40_BETA2, kEpsilon = KP_MOMENTSTEP_40_EPSILON,
                      kGrad = KP_MOMENTSTEP_40_GRAD;

std::uint32_t bits(float x) { return bits::bits_of(x); }
float value(std::uint32_t b) { return bits::float_of(b); }

// A training run: random parameters and gradients of realistic size, zero
// moments, beta1 0.9, beta2 0.999, a small learning rate and the powers
// beta^t kept by the host as a runtime would. Every step goes through kernel
// and model alike; the in-place buffers carry over to the next step.
void train(std::string_view name, std::uint64_t seed, int steps) {
  const catalog::Kernel& k = kernel(name);
  const kernel_entry run = entry(name);
  const kernel_entry model = models::find(name);
  ASSERT_NE(run, nullptr);
  ASSERT_NE(model, nullptr);
  const std::size_t n = k.slot(kParam).count;
  bits::Rng rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> scale(-12, 4);

  host::Frame want(k), got(k);
  const float beta1 = value(0x3F666666) /* 0.9f */;
  const float beta2 = value(0x3F7FBE77) /* 0.999f */;
  want.fill(kBeta1, bits(beta1));
  want.fill(kBeta2, bits(beta2));
  // Not a power of two, so that where it is multiplied in shows in the bits.
  want.fill(kLearningRate, bits(std::uniform_real_distribution<float>(1e-4f, 1e-2f)(rng)));
  want.fill(kEpsilon, 0x322BCC77 /* 1e-8f */);
  for (std::size_t i = 0; i < n; ++i) want.set(kParam, i, bits(normal(rng)));
  want.fill(kMoment1, 0);
  want.fill(kMoment2, 0);
  float beta1_power = 1.0f, beta2_power = 1.0f;
  got.copy_all_from(want);

  for (int t = 1; t <= steps; ++t) {
    beta1_power = beta1_power * beta1;
    beta2_power = beta2_power * beta2;
    const int exponent = scale(rng);
    for (std::size_t i = 0; i < n; ++i) {
      want.set(kGrad, i, bits(std::ldexp(normal(rng), exponent)));
    }
    want.fill(kBeta1Power, bits(beta1_power));
    want.fill(kBeta2Power, bits(beta2_power));
    for (std::size_t slot : {kGrad, kBeta1Power, kBeta2Power}) {
      for (std::size_t i = 0; i < k.slot(slot).count; ++i) got.set(slot, i, want.get(slot, i));
    }
    model(want.args().data());
    ASSERT_EQ(run(got.args().data()), 0);
    const auto miss = checker::compare(want, got);
    ASSERT_FALSE(miss) << name << " step " << t << ": " << miss->text;
    // A run whose values went NaN or infinite would prove nothing.
    for (std::size_t slot : {kParam, kMoment1, kMoment2}) {
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(std::isfinite(value(got.get(slot, i))))
            << name << " step " << t << " " << k.slot(slot).name << "[" << i << "]";
      }
    }
  }
}

TEST(Momentstep, TrainingRunsMatchModel) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    train("momentstep_40", seed, 60);
    train("momentstep_1", seed, 60);
    if (HasFatalFailure()) return;
  }
}

// Each element of momentstep_40 against momentstep_1 on that element with
// the same scalars: the same bits, except that a NaN may be any NaN.
void expect_elements_match_one(const host::Frame& inputs) {
  const catalog::Kernel& one = kernel("momentstep_1");
  const kernel_entry run40 = entry("momentstep_40");
  const kernel_entry run1 = entry("momentstep_1");
  ASSERT_NE(run40, nullptr);
  ASSERT_NE(run1, nullptr);
  host::Frame wide(inputs.kernel());
  wide.copy_inputs_from(inputs);
  ASSERT_EQ(wide.call(run40), 0);
  host::Frame single(one);
  for (std::size_t i = 0; i < 40; ++i) {
    for (std::size_t slot = 1; slot <= one.arity(); ++slot) {
      const bool vector = inputs.kernel().slot(slot).count == 40;
      single.set(slot, 0, inputs.get(slot, vector ? i : 0));
    }
    ASSERT_EQ(single.call(run1), 0);
    for (std::size_t slot : {kParam, kMoment1, kMoment2}) {
      const auto miss = bits::compare(inputs.kernel(), slot, i, wide.get(slot, i), single.get(slot, 0));
      ASSERT_FALSE(miss) << "element " << i << ", momentstep_40 expected, momentstep_1 got: " << miss->text
                         << "\ninputs:\n"
                         << checker::describe_inputs(inputs);
    }
  }
}

TEST(Momentstep, EachElementIsTheOneElementStep) {
  const catalog::Kernel& k = kernel("momentstep_40");
  bits::Rng rng(4001);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  // Realistic scalars with random elements, then everything random.
  for (int trial = 0; trial < 20; ++trial) {
    host::Frame f(k);
    checker::fill_random(f, rng, 0.1);
    f.fill(kBeta1Power, bits(std::pow(value(0x3F666666), 1 + trial)));
    f.fill(kBeta2Power, bits(std::pow(value(0x3F7FBE77), 1 + trial)));
    f.fill(kLearningRate, 0x3A83126F /* 0.001f */);
    f.fill(kBeta1, 0x3F666666 /* 0.9f */);
    f.fill(kBeta2, 0x3F7FBE77 /* 0.999f */);
    f.fill(kEpsilon, 0x322BCC77 /* 1e-8f */);
    for (std::size_t i = 0; i < 40; ++i) f.set(kMoment2, i, bits(std::fabs(normal(rng))));
    expect_elements_match_one(f);
    if (HasFatalFailure()) return;
  }
  for (double special : {0.0, 0.3, 1.0}) {
    for (int trial = 0; trial < 20; ++trial) {
      host::Frame f(k);
      checker::fill_random(f, rng, special);
      expect_elements_match_one(f);
      if (HasFatalFailure()) return;
    }
  }
}

TEST(Momentstep, PermutingElementsPermutesOutputs) {
  bits::Rng rng(0x40);
  for (double special : {0.0, 0.3}) {
    for (int trial = 0; trial < 20 && !HasFatalFailure(); ++trial) {
      expect_permutes_alike("momentstep_40", rng, special);
    }
  }
}

}  // namespace
}  // namespace kp::test
