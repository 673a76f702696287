// Every present kernel against its reference model, by verify's own stages
// (checker/verify.h): the edge-case tables and random inputs full of special
// values, bit for bit. The models meet the tables' expected bits too.
#include <gtest/gtest.h>

#include "cases/cases.h"
#include "checker/report.h"
#include "checker/verify.h"
#include "support.h"

namespace kp::test {
namespace {

// The parameter is a kernel's name; the fixture keeps no state, and each test looks up the kernel,
// its model and its entry by that name.
class ModelTest : public testing::TestWithParam<std::string> {};

TEST_P(ModelTest, CasesHoldForTheModel) {
  const catalog::Kernel& k = kernel(GetParam());
  const kernel_entry model = models::find(k.name);
  ASSERT_NE(model, nullptr) << "no reference model";
  for (const cases::Case& c : cases::for_kernel(k.name)) {
    host::Frame f(k);
    c.apply(f);
    EXPECT_EQ(f.call(model), 0);
    if (auto miss = c.miss(f)) ADD_FAILURE() << "case \"" << c.what << "\": " << miss->text;
  }
}

TEST_P(ModelTest, KernelMeetsTheCasesAndTheModelOnRandomInputs) {
  checker::VerifyOptions o;
  o.dir = kernel_dir();
  o.trials = 800;
  o.seed = 0x6B70616Bu;
  o.skip(checker::Stage::contract);
  o.skip(checker::Stage::golden);
  o.tests_only = true;
  const checker::KernelResult r = checker::verify_kernel(kernel(GetParam()), o);
  EXPECT_TRUE(r.passed()) << checker::report_row(r);
  EXPECT_EQ(r.stage(checker::Stage::random).passed, o.trials);
}

INSTANTIATE_TEST_SUITE_P(Pack, ModelTest, testing::ValuesIn(present_kernels()), param_name);
// Without present kernels the value list is empty, which googletest would otherwise report as a
// failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ModelTest);

}  // namespace
}  // namespace kp::test
