// Every present kernel against its reference model: the edge-case tables
// (whose expected bits both must meet) and random inputs full of special
// values, bit for bit.
#include <gtest/gtest.h>

#include "cases/cases.h"
#include "support.h"

namespace kp::test {
namespace {

// The parameter is a kernel's name; the fixture keeps no state, and each test looks up the kernel,
// its model and its entry by that name.
class ModelTest : public testing::TestWithParam<std::string> {};

TEST_P(ModelTest, CasesHoldForModelAndKernel) {
  const catalog::Kernel& k = kernel(GetParam());
  const kernel_entry model = models::find(k.name);
  ASSERT_NE(model, nullptr) << "no reference model";
  const kernel_entry run = entry(k.name);
  ASSERT_NE(run, nullptr);
  for (const cases::Case& c : cases::for_kernel(k.name)) {
    host::Frame inputs(k);
    c.apply(inputs);
    for (auto [who, fn] : {std::pair{"model", model}, std::pair{"kernel", run}}) {
      // A fresh frame for each of the two, filled from the same inputs, so that nothing the model
      // wrote can reach the kernel's run.
      host::Frame f(k);
      f.copy_inputs_from(inputs);
      EXPECT_EQ(f.call(fn), 0);
      if (auto miss = c.miss(f)) ADD_FAILURE() << who << ", case \"" << c.what << "\": " << miss->text;
    }
    expect_matches_model(k.name, inputs, "case \"" + c.what + "\"");
  }
}

TEST_P(ModelTest, RandomInputsMatchBitForBit) {
  const catalog::Kernel& k = kernel(GetParam());
  // Seeded once outside both loops: trials differ from one another, yet every run repeats the same
  // sequence.
  bits::Rng rng(0x6B70616Bu);
  for (double special : {0.0, 0.05, 0.3, 1.0}) {
    // The first mismatch also ends the later special rates, as their loops then start with
    // HasFailure() true.
    for (int trial = 0; trial < 200 && !HasFailure(); ++trial) {
      host::Frame inputs(k);
      checker::fill_random(inputs, rng, special);
      expect_matches_model(k.name, inputs, "special rate " + std::to_string(special));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pack, ModelTest, testing::ValuesIn(present_kernels()), param_name);
// Without present kernels the value list is empty, which googletest would otherwise report as a
// failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ModelTest);

}  // namespace
}  // namespace kp::test
