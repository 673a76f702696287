// Every alternative schedule gives the shipped kernel's bits: random inputs
// mixed with specials, and inputs made of one special value throughout.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "catalog/catalog.h"
#include "checker/bits.h"
#include "checker/compare.h"
#include "host/host.h"

namespace {

using namespace kp;

class Alternative : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    kernel_ = catalog::find(GetParam());
    ASSERT_NE(kernel_, nullptr);
    const auto lib = host::default_kernel_dir() / kernel_->library();
    if (!std::filesystem::exists(lib)) GTEST_SKIP() << kernel_->library() << " is not built yet";
    shipped_.emplace(host::Library::open(lib, kernel_->entry()));
    alternative_.emplace(host::Library::open(
        std::filesystem::path(KERNELPACK_BENCH_PLUGIN_DIR) / "kernelpack_alternatives.so",
        std::string(kernel_->name) + "_alt"));
  }

  void expect_same(const host::Frame& inputs, const std::string& what) {
    if (auto miss = checker::differ(alternative_->entry(), shipped_->entry(), inputs)) {
      ADD_FAILURE() << kernel_->name << " " << what << ": " << miss->text << "\ninputs:\n"
                    << checker::describe_inputs(inputs);
    }
  }

  const catalog::Kernel* kernel_ = nullptr;
  std::optional<host::Library> shipped_, alternative_;
};

TEST_P(Alternative, SameBitsOnRandomInputs) {
  checker::Rng rng(20261218);
  host::Frame inputs(*kernel_);
  // Rare specials leave most results ordinary; frequent ones mix NaNs,
  // zeros and infinities within one reduction.
  for (const double rate : {0.0, 0.02, 0.2, 0.6}) {
    for (int trial = 0; trial < 100; ++trial) {
      checker::fill_random(inputs, rng, rate);
      expect_same(inputs, "special rate " + std::to_string(rate) + ", trial " + std::to_string(trial));
    }
  }
}

TEST_P(Alternative, SameBitsOnUniformSpecials) {
  host::Frame inputs(*kernel_);
  for (const std::uint32_t special : checker::special_floats()) {
    for (std::size_t slot = 1; slot <= kernel_->arity(); ++slot) {
      if (kernel_->slot(slot).read()) inputs.fill(slot, special);
    }
    expect_same(inputs, "all " + checker::describe(special, catalog::Type::f32));
  }
}

TEST_P(Alternative, SameBitsForSignedZeros) {
  // Zeros of both signs are where a dropped +0.0 start or a changed fold
  // would show.
  checker::Rng rng(7);
  host::Frame inputs(*kernel_);
  for (int trial = 0; trial < 200; ++trial) {
    for (std::size_t slot = 1; slot <= kernel_->arity(); ++slot) {
      if (!kernel_->slot(slot).read()) continue;
      for (std::size_t i = 0; i < kernel_->slot(slot).count; ++i) {
        const std::uint64_t r = rng();
        inputs.set(slot, i, (r & 3) == 0 ? checker::kOne : (r & 1 ? checker::kNegZero : checker::kPosZero));
      }
    }
    expect_same(inputs, "signed zeros, trial " + std::to_string(trial));
  }
}

INSTANTIATE_TEST_SUITE_P(Bench, Alternative,
                         testing::Values("colsum_32x40", "colsum_32x128", "rowpeak_32x40", "dot_40",
                                         "rowshift_32x40"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

}  // namespace
