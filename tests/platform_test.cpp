// The platform's rules (kernelpack/platform.hpp) against the processor:
// each stated bit pattern and operand choice is what the instruction gives,
// over the special values, both orders of each pair.
#include <gtest/gtest.h>

#include <cstdint>

#include "bits/bits.h"
#include "kernelpack/platform.hpp"

namespace kp::test {
namespace {

using bits::bits_of;
using bits::float_of;

// One instruction each, the first operand the destination.
#define KP_SSE2(NAME, INSN)                              \
  std::uint32_t NAME(std::uint32_t a, std::uint32_t b) { \
    float x = float_of(a);                               \
    const float y = float_of(b);                         \
    asm volatile(INSN " %1, %0" : "+x"(x) : "x"(y));     \
    return bits_of(x);                                   \
  }
// In this operand order %0 is both first source and destination, so a sits where the instruction's
// choice between two NaNs or two zeros depends on it. The asm also keeps the compiler from folding
// the operation itself.
KP_SSE2(addss, "addss")
KP_SSE2(subss, "subss")
KP_SSE2(mulss, "mulss")
KP_SSE2(divss, "divss")
KP_SSE2(maxss, "maxss")
#undef KP_SSE2

std::uint32_t sqrtss(std::uint32_t a) {
  // The "+x" constraint reads r, so it needs a value, but the low lane returned here depends on
  // the source alone.
  float r = 0;
  asm volatile("sqrtss %1, %0" : "+x"(r) : "x"(float_of(a)));
  return bits_of(r);
}

std::uint32_t cvttss2si(std::uint32_t a) {
  std::int32_t i;
  asm volatile("cvttss2si %1, %0" : "=r"(i) : "x"(float_of(a)));
  return static_cast<std::uint32_t>(i);
}

TEST(Platform, BadConversionsGiveTheStatedBitsAndTheRangeEndsAreThoseStated) {
  EXPECT_EQ(static_cast<std::uint32_t>(platform::kBadConversion), platform::kBadConversionBits);
  EXPECT_EQ(float_of(platform::kConversionLowBits), -2147483648.0f);
  EXPECT_EQ(float_of(platform::kConversionEndBits), 2147483648.0f);
  for (const std::uint32_t x : bits::special_floats()) {
    const float v = float_of(x);
    // A NaN fails both comparisons and so counts as out of range, along with the infinities.
    const bool in_range =
        v >= float_of(platform::kConversionLowBits) && v < float_of(platform::kConversionEndBits);
    if (!in_range) {
      EXPECT_EQ(cvttss2si(x), platform::kBadConversionBits) << bits::describe(x, catalog::Type::f32);
    }
  }
  // The ends themselves and their neighbours.
  EXPECT_EQ(cvttss2si(platform::kConversionLowBits), platform::kBadConversionBits);  // -2^31 itself
  // Float patterns are sign and magnitude, so one less on a negative number is one step towards
  // zero. Floats just below 2^31 in size are 128 apart, which gives -2147483520, or 0x80000080.
  EXPECT_EQ(cvttss2si(platform::kConversionLowBits - 1), 0x80000080u);               // -(2^31 - 128)
  // One step away from zero is -(2^31 + 256), the first float below the range. The low end above
  // gives the same bits although it converts exactly, so the result alone can't tell the two
  // apart.
  EXPECT_EQ(cvttss2si(platform::kConversionLowBits + 1), platform::kBadConversionBits);
  EXPECT_EQ(cvttss2si(platform::kConversionEndBits - 1), 0x7FFFFF80u);  // 2^31 - 128
  EXPECT_EQ(cvttss2si(platform::kConversionEndBits), platform::kBadConversionBits);
}

// No operand here is a NaN, so the instruction has to make one itself; NaNs passed on from an
// operand are the next test's subject.
TEST(Platform, InvalidOperationsGiveTheDefaultNan) {
  const std::uint32_t inf = bits::kInf, zero = bits::kPosZero;
  EXPECT_EQ(subss(inf, inf), platform::kDefaultNanBits);
  EXPECT_EQ(addss(inf, bits::kNegInf), platform::kDefaultNanBits);
  EXPECT_EQ(mulss(zero, inf), platform::kDefaultNanBits);
  EXPECT_EQ(mulss(bits::kNegInf, zero), platform::kDefaultNanBits);
  EXPECT_EQ(divss(zero, bits::kNegZero), platform::kDefaultNanBits);
  EXPECT_EQ(divss(inf, bits::kNegInf), platform::kDefaultNanBits);
  EXPECT_EQ(sqrtss(bits::kNegOne), platform::kDefaultNanBits);
}

TEST(Platform, ArithmeticReturnsTheStatedNan) {
  for (const std::uint32_t a : bits::special_floats()) {
    for (const std::uint32_t b : bits::special_floats()) {
      // The rule speaks only of pairs with at least one NaN; other pairs give ordinary results.
      if (!platform::is_nan(a) && !platform::is_nan(b)) continue;
      const std::uint32_t want = platform::nan_result(a, b);
      SCOPED_TRACE(bits::describe(a, catalog::Type::f32) + ", " + bits::describe(b, catalog::Type::f32));
      EXPECT_EQ(addss(a, b), want);
      EXPECT_EQ(subss(a, b), want);
      EXPECT_EQ(mulss(a, b), want);
      EXPECT_EQ(divss(a, b), want);
    }
    if (platform::is_nan(a)) {
      // The square root has a single operand, so the two-operand rule is asked with it in both
      // places.
      EXPECT_EQ(sqrtss(a), platform::nan_result(a, a)) << bits::describe(a, catalog::Type::f32);
    }
  }
}

TEST(Platform, MaxStepTakesTheStatedOperand) {
  for (const std::uint32_t a : bits::special_floats()) {
    for (const std::uint32_t b : bits::special_floats()) {
      // The choice is compared as bits because float equality would hide it: +0 equals -0, and a
      // NaN doesn't equal itself. For a = +0 and b = -0, maxss returns its second operand, so the
      // expected pattern is that of -0.
      const std::uint32_t want = platform::max_takes_first(float_of(a), float_of(b)) ? a : b;
      EXPECT_EQ(maxss(a, b), want) << bits::describe(a, catalog::Type::f32) << ", "
                                   << bits::describe(b, catalog::Type::f32);
    }
  }
}

}  // namespace
}  // namespace kp::test
