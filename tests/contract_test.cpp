// The contract checks on every kernel library in the folder under test: one
// test per kernel and check, so a failure names both.
#include <gtest/gtest.h>

#include "checker/contract.h"
#include "support.h"

namespace kp::test {
namespace {

struct KernelCheck {
  std::string kernel;
  checker::Check check;
};

void PrintTo(const KernelCheck& p, std::ostream* os) {
  *os << p.kernel << " " << checker::to_string(p.check);
}

std::vector<KernelCheck> present_pairs() {
  std::vector<KernelCheck> pairs;
  for (const std::string& name : present_kernels()) {
    for (checker::Check c : checker::all_checks()) pairs.push_back({name, c});
  }
  return pairs;
}

std::string pair_name(const testing::TestParamInfo<KernelCheck>& info) {
  return info.param.kernel + "_" + std::string(checker::to_string(info.param.check));
}

class ContractTest : public testing::TestWithParam<KernelCheck> {};

TEST_P(ContractTest, Holds) {
  const catalog::Kernel& k = kernel(GetParam().kernel);
  const checker::Check which[] = {GetParam().check};
  const std::vector<checker::Finding> findings = checker::run_checks(kernel_dir(), k, which);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_TRUE(findings[0].passed) << k.name << ", " << checker::to_string(findings[0].check)
                                  << ": " << findings[0].detail;
}

INSTANTIATE_TEST_SUITE_P(Pack, ContractTest, testing::ValuesIn(present_pairs()), pair_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ContractTest);

}  // namespace
}  // namespace kp::test
