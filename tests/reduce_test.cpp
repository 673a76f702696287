// Properties of the reductions beyond the model comparison: the unit-axis
// sums against their bit rule over a sweep of patterns, dot_40's +0.0
// result for zero products, and the row peak's rows and operands.
#include <gtest/gtest.h>

#include <set>

#include "kernelpack/platform.hpp"
#include "kernelpack/slots.h"
#include "support.h"

namespace kp::test {
namespace {

// +0.0 + x as a rule on bits: -0 becomes +0, a NaN comes out as the
// platform's addition returns it (quieted), every other pattern unchanged.
std::uint32_t unit_rule(std::uint32_t x) {
  if (x == bits::kNegZero) return bits::kPosZero;
  if (bits::is_nan(x)) return platform::nan_result(bits::kPosZero, x);
  return x;
}

// Every sign and exponent with mantissas at the edges and a few inside.
std::vector<std::uint32_t> sweep_patterns() {
  const std::uint32_t mantissas[] = {0x000000, 0x000001, 0x000002, 0x1FFFFF, 0x200000, 0x3FFFFF,
                                     0x400000, 0x400001, 0x555555, 0x2AAAAA, 0x7FFFFE, 0x7FFFFF,
                                     0x123456, 0x654321, 0x0BEEF0, 0x600000};
  std::vector<std::uint32_t> v;
  for (std::uint32_t top = 0; top < 512; ++top) {
    for (std::uint32_t m : mantissas) v.push_back(top << 23 | m);
  }
  return v;
}

// The three unit-axis sums have the same two slots.
static_assert(KP_UNITFOLD_128_VALUES == KP_UNITFOLD_40_VALUES &&
              KP_UNITFOLD_40_VALUES == KP_UNITFOLD_1_VALUES);
static_assert(KP_UNITFOLD_128_SUMS == KP_UNITFOLD_40_SUMS && KP_UNITFOLD_40_SUMS == KP_UNITFOLD_1_SUMS);
constexpr std::size_t kValues = KP_UNITFOLD_128_VALUES, kSums = KP_UNITFOLD_128_SUMS;

TEST(Unitfold, SweepFollowsTheBitRule) {
  const std::vector<std::uint32_t> patterns = sweep_patterns();
  for (const char* name : {"unitfold_128", "unitfold_40", "unitfold_1"}) {
    const catalog::Kernel& k = kernel(name);
    const kernel_entry run = entry(name);
    const std::size_t n = k.slot(kValues).count;
    host::Frame f(k);
    for (std::size_t start = 0; start < patterns.size(); start += n) {
      // Shifted by one element per pass, so that a pattern meets every lane.
      for (std::size_t i = 0; i < n; ++i) {
        f.set(kValues, i, patterns[(start + i + start / n) % patterns.size()]);
      }
      f.fill(kSums, 0xDEADBEEF);
      ASSERT_EQ(f.call(run), 0);
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t x = f.get(kValues, i);
        ASSERT_EQ(f.get(kSums, i), unit_rule(x))
            << name << " sums[" << i << "] from " << bits::describe(x, catalog::Type::f32);
      }
    }
  }
}

TEST(Dot, ZeroProductsOfAnySignGivePlusZero) {
  const catalog::Kernel& k = kernel("dot_40");
  bits::Rng rng(40);
  const std::uint32_t finite[] = {bits::kOne,    bits::kNegOne,       bits::kMaxFloat,
                                  bits::kLowest, bits::kMinSubnormal, 0x80000001u};
  for (int trial = 0; trial < 100; ++trial) {
    host::Frame f(k);
    for (std::size_t i = 0; i < 40; ++i) {
      // One side a zero of random sign, the other a finite value of random sign.
      const std::uint32_t zero = (rng() & 1) ? bits::kNegZero : bits::kPosZero;
      const std::uint32_t other = finite[rng() % std::size(finite)];
      const bool lhs_zero = rng() & 1;
      f.set(KP_DOT_40_LHS, i, lhs_zero ? zero : other);
      f.set(KP_DOT_40_RHS, i, lhs_zero ? other : zero);
    }
    ASSERT_EQ(f.call(entry("dot_40")), 0);
    ASSERT_EQ(f.get(KP_DOT_40_DOT, 0), bits::kPosZero) << checker::describe_inputs(f);
  }
}

TEST(Rowpeak, ChangingOneRowChangesOnlyItsPeak) {
  const catalog::Kernel& k = kernel("rowpeak_32x40");
  const kernel_entry run = entry("rowpeak_32x40");
  bits::Rng rng(3240);
  for (int trial = 0; trial < 40; ++trial) {
    host::Frame before(k);
    checker::fill_random(before, rng, 0.3);
    ASSERT_EQ(before.call(run), 0);
    host::Frame after(k);
    after.copy_inputs_from(before);
    const std::size_t row = rng() % 32;
    for (std::size_t c = 0; c < 40; ++c) {
      after.set(KP_ROWPEAK_32X40_MATRIX, 40 * row + c, bits::random_bits(catalog::Type::f32, rng, 0.3));
    }
    ASSERT_EQ(after.call(run), 0);
    for (std::size_t r = 0; r < 32; ++r) {
      if (r == row) continue;
      ASSERT_EQ(after.get(KP_ROWPEAK_32X40_ROW_MAX, r), before.get(KP_ROWPEAK_32X40_ROW_MAX, r))
          << "changed row " << row;
    }
    expect_matches_model("rowpeak_32x40", after, "changed row " + std::to_string(row));
  }
}

TEST(Rowpeak, PeakIsAnElementOfItsRowOrTheStart) {
  const catalog::Kernel& k = kernel("rowpeak_32x40");
  bits::Rng rng(0xFF7FFFFF);
  for (double special : {0.0, 0.3, 1.0}) {
    for (int trial = 0; trial < 30; ++trial) {
      host::Frame f(k);
      checker::fill_random(f, rng, special);
      ASSERT_EQ(f.call(entry("rowpeak_32x40")), 0);
      for (std::size_t r = 0; r < 32; ++r) {
        std::set<std::uint32_t> operands = {bits::kLowest};
        for (std::size_t c = 0; c < 40; ++c) operands.insert(f.get(KP_ROWPEAK_32X40_MATRIX, 40 * r + c));
        const std::uint32_t peak = f.get(KP_ROWPEAK_32X40_ROW_MAX, r);
        ASSERT_TRUE(operands.count(peak))
            << "row " << r << " peak " << bits::describe(peak, catalog::Type::f32)
            << " is not one of its operands";
        // NaN exactly when the last element is a NaN, and then that element.
        const std::uint32_t last = f.get(KP_ROWPEAK_32X40_MATRIX, 40 * r + 39);
        if (bits::is_nan(last)) {
          ASSERT_EQ(peak, last) << "row " << r;
        } else {
          ASSERT_FALSE(bits::is_nan(peak)) << "row " << r;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kp::test
