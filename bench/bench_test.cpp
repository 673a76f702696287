// What the benchmark's comparisons rest on: every alternative schedule gives
// the shipped kernel's bits (random inputs mixed with specials, and inputs
// made of one special value throughout), and every peer computes what its
// kernel computes, to rounding, on the benchmark's own ordinary inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>

#include "catalog/catalog.h"
#include "bits/bits.h"
#include "checker/compare.h"
#include "host/host.h"
#include "rig.h"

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
    alternative_.emplace(
        host::Library::open(std::filesystem::path(KERNELPACK_BENCH_PLUGIN_DIR) / "kernelpack_alternatives.so",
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
  bits::Rng rng(20261218);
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
  for (const std::uint32_t special : bits::special_floats()) {
    for (std::size_t slot = 1; slot <= kernel_->arity(); ++slot) {
      if (kernel_->slot(slot).read()) inputs.fill(slot, special);
    }
    expect_same(inputs, "all " + bits::describe(special, catalog::Type::f32));
  }
}

TEST_P(Alternative, SameBitsForSignedZeros) {
  // Zeros of both signs are where a dropped +0.0 start or a changed fold
  // would show.
  bits::Rng rng(7);
  host::Frame inputs(*kernel_);
  for (int trial = 0; trial < 200; ++trial) {
    for (std::size_t slot = 1; slot <= kernel_->arity(); ++slot) {
      if (!kernel_->slot(slot).read()) continue;
      for (std::size_t i = 0; i < kernel_->slot(slot).count; ++i) {
        const std::uint64_t r = rng();
        inputs.set(slot, i, (r & 3) == 0 ? bits::kOne : (r & 1 ? bits::kNegZero : bits::kPosZero));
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

// The built kernels that have a peer (bench/peers/peers.cpp); a kernel
// without one is benchmarked against its touch bound alone.
std::vector<std::string> kernels_with_peers() {
  const auto peers = std::filesystem::path(KERNELPACK_BENCH_PLUGIN_DIR) / "kernelpack_peers.so";
  std::vector<std::string> names;
  for (const catalog::Kernel& k : catalog::kernels()) {
    if (!std::filesystem::exists(host::default_kernel_dir() / k.library())) continue;
    try {
      host::Library::open(peers, std::string(k.name) + "_peer");
      names.emplace_back(k.name);
    } catch (const host::Error&) {
    }
  }
  return names;
}

class Peer : public testing::TestWithParam<std::string> {};

TEST_P(Peer, ComputesWhatTheKernelComputes) {
  const catalog::Kernel& k = *catalog::find(GetParam());
  host::Library kernel = host::Library::open(host::default_kernel_dir(), k);
  host::Library peer =
      host::Library::open(std::filesystem::path(KERNELPACK_BENCH_PLUGIN_DIR) / "kernelpack_peers.so",
                          std::string(k.name) + "_peer");
  // Two rigs with the same inputs: one call of each, then every written
  // element compared. Floats may differ by rounding (the peer sums in its
  // own order, 0.85f is not 0x3F599999), nothing else may differ.
  bench::Rig want(k), got(k);
  ASSERT_EQ(kernel.entry()(want.args.data()), 0);
  ASSERT_EQ(peer.entry()(got.args.data()), 0);
  for (std::size_t n = 1; n <= k.arity(); ++n) {
    const catalog::Slot& s = k.slot(n);
    if (!s.written()) continue;
    for (std::size_t i = 0; i < s.count; ++i) {
      if (s.type == catalog::Type::f32) {
        const float w = reinterpret_cast<const float*>(want.args[n])[i];
        const float g = reinterpret_cast<const float*>(got.args[n])[i];
        EXPECT_NEAR(g, w, 1e-4f + 1e-5f * std::fabs(w)) << s.name << "[" << i << "]";
      } else {
        const std::size_t w = s.element_size();
        EXPECT_EQ(std::memcmp(static_cast<const std::byte*>(want.args[n]) + i * w,
                              static_cast<const std::byte*>(got.args[n]) + i * w, w),
                  0)
            << s.name << "[" << i << "]";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Bench, Peer, testing::ValuesIn(kernels_with_peers()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Peer);

}  // namespace
