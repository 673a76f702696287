/*
 * Builds the expected results for kernels that work on single elements, as bit patterns: what goes
 * into the input slots at index 0 and what must come out. Each builder appends to one shared
 * vector, which scalar_cases creates, passes along and returns. Kernels with one input x and one
 * output y go through add_steps; the others chain their own Case calls, mostly from a local row
 * struct. No kernel runs here: the rows only state expectations, picked at roundings, range ends,
 * signed zeros, subnormals and NaNs.
 */
#include "cases.h"
#include "bits/bits.h"
#include "kernelpack/platform.hpp"

namespace kp::cases {

using namespace bits;

namespace {

// A one-input, one-output step: x in slot "x", result in slot "y".
struct Step {
  // A bit pattern, whatever the slot's type: 0x40200000 is the float 2.5 for zerominus_1, 20 is an
  // int32 for period20_1 and 0x80 is a boolean byte for invert_1.
  std::uint32_t x;
  std::uint32_t y;
  const char* what;
};

// Appends one case per step, in list order. Kernel and slot names are plain strings, so the
// compiler does not notice a misspelt one, and a kernel whose slots are not called x and y needs
// its own loop.
void add_steps(std::vector<Case>& v, const char* kernel, std::initializer_list<Step> steps) {
  for (const Step& s : steps) v.push_back(Case(kernel, s.what).at("x", 0, s.x).expect_at("y", 0, s.y));
}

// -2^31 as an int32, also the result of every bad conversion; 2^31 and
// -2^31 as float32, the ends of the range that converts.
constexpr std::uint32_t kIntMin = platform::kBadConversionBits;
// This end is exclusive and the lower one inclusive: ftoi_1 expects kIntMin for 2^31 because it is
// out of range, and the same bits for -2^31 because that is the true result.
constexpr std::uint32_t kTwoTo31 = platform::kConversionEndBits;
constexpr std::uint32_t kNegTwoTo31 = platform::kConversionLowBits;

// The one-input float steps: decay_1, scale_1, incf_1, zerominus_1.
void float_step_cases(std::vector<Case>& v) {
  // The tail rows sit on either side of half an ulp of 0.05, about 1.86e-9. At 19.9 the decaying
  // term is about 1.94e-9 and rounds up one ulp; at 20 it is about 1.75e-9 and vanishes. At -88.8
  // the final product, about 3.1e38, would fit a float32, but expf has already overflowed, so the
  // order of the operations shows in the result.
  add_steps(v, "decay_1",
            {
                {kPosZero, 0x3F666666, "+0 gives 0.9"},
                {kNegZero, 0x3F666666, "-0 gives 0.9"},
                {kOne, 0x3EB9B37E, "1 gives expf(-1) * 0.84999996 + 0.05, two roundings"},
                {0x419F3333, 0x3D4CCCCE, "19.9 is still one ulp above 0.05"},
                {0x41A00000, 0x3D4CCCCD, "20 gives exactly 0.05"},
                {kInf, 0x3D4CCCCD, "+inf gives exactly 0.05"},
                {kMaxFloat, 0x3D4CCCCD, "FLT_MAX gives exactly 0.05"},
                {0xC2B1999A, kInf, "-88.8 overflows the exponential to +inf"},
                {kNegInf, kInf, "-inf gives +inf"},
                {kQuietNan, kAnyNan, "NaN gives NaN"},
                {kSignalingNan, kAnyNan, "signalling NaN gives NaN"},
            });

  // The smallest subnormal times 0.999 lies nearer to itself than to zero, so a kernel that
  // flushes subnormals to zero fails that row.
  add_steps(v, "scale_1",
            {
                {kOne, 0x3F7FBE77, "1 gives 0.999"},
                {kInf, kInf, "+inf stays"},
                {kNegInf, kNegInf, "-inf stays"},
                {kPosZero, kPosZero, "+0 stays +0"},
                {kNegZero, kNegZero, "-0 stays -0"},
                {kMaxFloat, 0x7F7FBE76, "FLT_MAX shrinks, one rounding"},
                {kMinSubnormal, kMinSubnormal, "smallest subnormal rounds back to itself"},
                {0xFFC12345, kAnyNan, "NaN gives NaN"},
            });

  // Above 2^24 floats are 2 apart, so adding 1 makes a tie. From 2^24 it resolves down and from
  // 2^24 + 2 it resolves up to 2^24 + 4, which tells rounding to even from both truncation and
  // rounding ties away from zero.
  add_steps(v, "incf_1",
            {
                {kNegOne, kPosZero, "-1 gives +0"},
                {kNegZero, kOne, "-0 gives 1"},
                {kTwoTo24, kTwoTo24, "2^24 stays: 2^24 + 1 rounds to even"},
                {0x4B7FFFFF, kTwoTo24, "2^24 - 1 gives 2^24 exactly"},
                {0x4B800001, 0x4B800002, "2^24 + 2 gives 2^24 + 4: the tie rounds to even"},
                {kInf, kInf, "+inf stays"},
                {kNegInf, kNegInf, "-inf stays"},
                {kMaxFloat, kMaxFloat, "FLT_MAX absorbs 1"},
                {kSignalingNan, kAnyNan, "NaN gives NaN"},
            });

  // The +0 row tells subtraction from negation: 0 - 0 is +0, while flipping the sign bit would
  // give -0.
  add_steps(v, "zerominus_1",
            {
                {kPosZero, kPosZero, "+0 gives +0"},
                {kNegZero, kPosZero, "-0 gives +0, not a sign flip"},
                {0x40200000, 0xC0200000, "2.5 gives -2.5"},
                {0xC0200000, 0x40200000, "-2.5 gives 2.5"},
                {kInf, kNegInf, "+inf gives -inf"},
                {kNegInf, kInf, "-inf gives +inf"},
                {kMinSubnormal, 0x80000001, "subnormals are kept"},
                {kQuietNan, kAnyNan, "NaN gives NaN"},
            });
}

// inci_1: int32 + 1, wrapping.
void inci_cases(std::vector<Case>& v) {
  // The patterns are two's complement, so 0xFFFFFFFF is -1 and the carry out of the top bit is
  // dropped to leave 0.
  add_steps(v, "inci_1",
            {
                {0x7FFFFFFF, 0x80000000, "2^31 - 1 wraps to -2^31"},
                {0xFFFFFFFF, 0x00000000, "-1 gives 0"},
                {0x80000000, 0x80000001, "-2^31 gives -(2^31 - 1)"},
                {0x00FFFFFF, 0x01000000, "2^24 - 1 gives 2^24: integers do not round"},
            });
}

// plus_1: b + a.
void plus_cases(std::vector<Case>& v) {
  // A row with two inputs, which Step cannot hold; all three numbers are float32 bits.
  struct Plus {
    std::uint32_t a, b, y;
    const char* what;
  };
  // The list type is spelled out because nested braces alone give the loop no element type to
  // deduce. 0x33800000 is 2^-24, half the gap between 1 and the next float, so that sum is a tie
  // and stays at 1; one ulp more tips it up to 0x3F800001.
  for (const Plus& p : std::initializer_list<Plus>{
           {kPosZero, kNegZero, kPosZero, "+0 + -0 gives +0"},
           {kNegZero, kPosZero, kPosZero, "-0 + +0 gives +0"},
           {kNegZero, kNegZero, kNegZero, "-0 + -0 gives -0"},
           {kInf, kNegInf, kAnyNan, "+inf + -inf gives NaN"},
           {kMaxFloat, kMaxFloat, kInf, "FLT_MAX + FLT_MAX overflows"},
           {kOne, 0x33800000, kOne, "1 + 2^-24 rounds to even"},
           {0x33800001, kOne, 0x3F800001, "just above the tie rounds up"},
           {kMinSubnormal, 0x80000001, kPosZero, "opposite subnormals cancel to +0"},
       }) {
    v.push_back(Case("plus_1", p.what).at("a", 0, p.a).at("b", 0, p.b).expect_at("y", 0, p.y));
  }
}

// period20_1: x is a multiple of 20 after conversion to float32.
void period_cases(std::vector<Case>& v) {
  // The conversion comes first and may change the answer. 2^24 + 3 is 16777219, whose integer
  // remainder is 19, but it converts to 16777220, which is 20 * 838861, so 1 is expected. An
  // integer remainder would fail this row.
  add_steps(v, "period20_1",
            {
                {0, 1, "0 is a multiple"},
                {20, 1, "20 is a multiple"},
                {40, 1, "40 is a multiple"},
                {0xFFFFFFEC, 1, "-20: the remainder -0 counts as zero"},
                {19, 0, "19 is not"},
                {21, 0, "21 is not"},
                {0xFFFFFFFF, 0, "-1 is not"},
                {0x01000003, 1, "2^24 + 3 converts to 2^24 + 4, a multiple"},
                {0x01000005, 1, "2^24 + 5 converts to 2^24 + 4, a multiple"},
                {0x01000004, 1, "2^24 + 4 is a multiple"},
                {0x01000014, 0, "2^24 + 20 is not"},
                {0x7FFFFFBF, 1, "2^31 - 65 converts to 2^31 - 128, a multiple"},
                {0x7FFFFFFF, 0, "2^31 - 1 converts to 2^31, remainder 8"},
                {0x80000000, 0, "-2^31, remainder -8"},
            });
}

// pick_1: signalling NaNs in both candidates show that the chosen one is
// moved as raw bits.
void pick_cases(std::vector<Case>& v) {
  // The quiet bit, bit 22, is clear in both candidates, so arithmetic that quiets a NaN would
  // alter them: 0x7F800001 would become 0x7FC00001. They also differ from each other, so a wrong
  // choice shows.
  constexpr std::uint32_t kIfLess = 0x7F800001u;     // signalling NaN, payload 1
  constexpr std::uint32_t kIfNotLess = 0xFFA5A5A5u;  // negative signalling NaN
  // Only the outcome of the comparison is stored; the candidates are the same in every row and the
  // expected bits follow from `less`.
  struct Pick {
    std::uint32_t a, b;
    bool less;
    const char* what;
  };
  // Rows with zeros and negative NaNs rule out comparing the raw bits: as an int32, 0xFFC00000 is
  // below +inf and -0 is below +0, yet both rows expect false. The subnormal rows fail if
  // subnormals are treated as zero.
  for (const Pick& p : std::initializer_list<Pick>{
           {kOne, 0x40000000, true, "1 < 2 picks if_less"},
           {0x40000000, kOne, false, "2 < 1 fails"},
           {kOne, kOne, false, "a = b picks if_not_less"},
           {kNegZero, kPosZero, false, "-0 is not below +0"},
           {kPosZero, kNegZero, false, "+0 is not below -0"},
           {kNegInf, kInf, true, "-inf < +inf"},
           {kQuietNan, kOne, false, "NaN in a"},
           {kOne, kQuietNan, false, "NaN in b"},
           {kNegInf, 0xFFC00000, false, "-inf against a negative NaN"},
           {0xFFC00000, kInf, false, "negative NaN against +inf"},
           {kSignalingNan, kSignalingNan, false, "two signalling NaNs"},
           {0x80000001, kPosZero, true, "negative subnormal < +0"},
           {kMinSubnormal, kNegZero, false, "positive subnormal against -0"},
           {kLowest, kNegInf, false, "-FLT_MAX is not below -inf"},
           {kTwoTo24, 0x4B800001, true, "neighbours above 2^24"},
           {0xBF800001, kNegOne, true, "just below -1"},
       }) {
    // The expected value is the exact pattern of one candidate, not kAnyNan, since a moved NaN
    // must keep its payload and sign.
    v.push_back(Case("pick_1", p.what)
                    .at("a", 0, p.a)
                    .at("b", 0, p.b)
                    .at("if_less", 0, kIfLess)
                    .at("if_not_less", 0, kIfNotLess)
                    .expect_at("y", 0, p.less ? kIfLess : kIfNotLess));
  }
}

// roundtrip_1: int32 to float32 and back.
void roundtrip_cases(std::vector<Case>& v) {
  // `f` holds the bits expected in y_float and `i` those in y_int. `i` is the conversion of `f`,
  // not of x, so it carries the rounding of the first step.
  struct Roundtrip {
    std::uint32_t x, f, i;
    const char* what;
  };
  // Just below 2^31 floats are 128 apart. 2^31 - 64 is therefore a tie and goes up to 2^31, which
  // no longer fits an int32, while 2^31 - 65 goes down and comes back as 0x7FFFFF80.
  for (const Roundtrip& r : std::initializer_list<Roundtrip>{
           {0x01000001, 0x4B800000, 0x01000000, "2^24 + 1 gives 2^24 in both"},
           {0xFEFFFFFF, 0xCB800000, 0xFF000000, "-(2^24 + 1) gives -2^24 in both"},
           {0x7FFFFFFF, kTwoTo31, kIntMin, "2^31 - 1 rounds to 2^31, which is out of range"},
           {0x7FFFFFC0, kTwoTo31, kIntMin, "2^31 - 64 is the first to round to 2^31"},
           {0x7FFFFFBF, 0x4EFFFFFF, 0x7FFFFF80, "2^31 - 65 rounds down to 2^31 - 128"},
           {0x80000000, kNegTwoTo31, kIntMin, "-2^31 gives -2^31 in both"},
           {0x00000000, kPosZero, 0x00000000, "0 gives +0 and 0"},
           {0xFFFFFFFF, kNegOne, 0xFFFFFFFF, "-1 in both"},
       }) {
    // Both outputs are expected in one case, so they must come from the same call.
    v.push_back(
        Case("roundtrip_1", r.what).at("x", 0, r.x).expect_at("y_float", 0, r.f).expect_at("y_int", 0, r.i));
  }
}

// below3_1: x < 3.0, ordered.
void below3_cases(std::vector<Case>& v) {
  // The results are booleans, 0 or 1. The two neighbours of 0x40400000 pin the threshold to the
  // exact float 3.
  add_steps(v, "below3_1",
            {
                {0x40400000, 0, "3 is not below 3"},
                {0x403FFFFF, 1, "the float just below 3"},
                {0x40400001, 0, "the float just above 3"},
                {kNegZero, 1, "-0"},
                {kNegInf, 1, "-inf"},
                {kInf, 0, "+inf"},
                {kQuietNan, 0, "NaN is not below 3"},
                {0xFFC00000, 0, "a negative NaN is not below 3"},
                {0xFF800001, 0, "a negative signalling NaN is not below 3"},
            });
}

// itof_1 and ftoi_1: the conversions, each way.
void conversion_cases(std::vector<Case>& v) {
  // 2^24 + 1 and 2^24 + 3 are both ties, one going down and one up. The 0x80000000 row shows that
  // the input is signed: read as unsigned it would give +2^31.
  add_steps(v, "itof_1",
            {
                {0x01000001, 0x4B800000, "2^24 + 1 rounds to 2^24"},
                {0x01000003, 0x4B800002, "2^24 + 3 rounds to 2^24 + 4"},
                {0x01000002, 0x4B800001, "2^24 + 2 is exact"},
                {0x7FFFFFFF, kTwoTo31, "2^31 - 1 rounds to 2^31"},
                {0x80000000, kNegTwoTo31, "-2^31 is exact"},
                {0x00000000, kPosZero, "0 gives +0"},
                {0xFFFFFFFF, kNegOne, "-1"},
            });

  // NaNs, infinities and values beyond either end share one result, so a conversion that saturates
  // to 0x7FFFFFFF or turns NaN into 0 fails here.
  add_steps(v, "ftoi_1",
            {
                {0x4039999A, 2, "2.9 truncates to 2"},
                {0xC039999A, 0xFFFFFFFE, "-2.9 truncates to -2"},
                {0xBF000000, 0, "-0.5 gives 0"},
                {0x3F7FFFFF, 0, "the float just below 1 gives 0"},
                {kNegZero, 0, "-0 gives 0"},
                {kMinSubnormal, 0, "a subnormal gives 0"},
                {0x4B800001, 0x01000002, "2^24 + 2"},
                {0x4EFFFFFF, 0x7FFFFF80, "2^31 - 128, the largest in range"},
                {kTwoTo31, kIntMin, "2^31 is out of range"},
                {kNegTwoTo31, kIntMin, "-2^31 is in range"},
                {0xCF000001, kIntMin, "-(2^31 + 256) is out of range"},
                {kMaxFloat, kIntMin, "FLT_MAX is out of range, no saturation"},
                {kQuietNan, kIntMin, "NaN"},
                {kSignalingNan, kIntMin, "signalling NaN"},
                {kInf, kIntMin, "+inf"},
                {kNegInf, kIntMin, "-inf"},
            });
}

// invert_1 and one_1.
void truth_cases(std::vector<Case>& v) {
  // Any nonzero byte counts as true, and the result must be exactly 0 or 1. Flipping the lowest
  // bit is not enough: it would turn 2 into 3.
  add_steps(v, "invert_1",
            {
                {0x00, 1, "false gives true"},
                {0x01, 0, "true gives false"},
                {0x02, 0, "2 is true"},
                {0x80, 0, "0x80 is true"},
                {0xFF, 0, "255 is true"},
            });

  // No input is set, so add_steps, which fills x, does not fit.
  v.push_back(Case("one_1", "writes 1").expect_at("y", 0, 1));
}

}  // namespace

// The order of the calls is the order of the returned cases; no builder reads what an earlier one
// appended.
std::vector<Case> scalar_cases() {
  std::vector<Case> v;
  float_step_cases(v);
  inci_cases(v);
  plus_cases(v);
  period_cases(v);
  pick_cases(v);
  roundtrip_cases(v);
  below3_cases(v);
  conversion_cases(v);
  truth_cases(v);
  return v;
}

}  // namespace kp::cases
