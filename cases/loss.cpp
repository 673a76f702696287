/*
 * Builds cases for float32 routines, each pairing input bits with the output bits that follow from
 * IEEE 754 rounding, signed zeros, infinities and NaNs. loss_cases() hands one vector to the
 * builders in turn and each appends to it. A chain sets whole slots with fill, then single
 * elements over them with at; slots left out count as +0. The gap routines share the target scaled
 * * 0.9f + base, with the product rounded on its own, but gapsq_32a and gapsq_32b use 1.0 where
 * base is -1.0. Their gap is estimate minus target, while gapsq_1 and lnscore_1 take target minus
 * estimate.
 */
#include "cases.h"
#include "bits/bits.h"

namespace kp::cases {

using namespace bits;

namespace {

constexpr std::uint32_t kTwo = 0x40000000;
constexpr std::uint32_t kNegTwo = 0xC0000000;
constexpr std::uint32_t kThree = 0x40400000;
constexpr std::uint32_t kFour = 0x40800000;
constexpr std::uint32_t kHalf = 0x3F000000;
constexpr std::uint32_t kNegHalf = 0xBF000000;
constexpr std::uint32_t kFiveEighths = 0x3F200000;
constexpr std::uint32_t kSixteenth = 0x3D800000;
constexpr std::uint32_t kTwoTo127 = 0x7F000000;
// The floats next to -1.0 are not equally far from it: 0xBF800001 lies 2^-23 below and 0xBF7FFFFF
// 2^-24 above, because the spacing halves at a power of two. They pin the sentinel test to exact
// equality, with no tolerance.
constexpr std::uint32_t kBelowNegOne = 0xBF800001;  // -1.00000012
constexpr std::uint32_t kAboveNegOne = 0xBF7FFFFF;  // -0.99999994

// Expected values follow gap = estimate - target, gap_sq = gap * gap and weighted_gap = gap *
// weight. Special values sit at scattered indices from 0 to 31, so a lane that picks up its
// neighbour's target shows.
void gapsq_32_cases(std::vector<Case>& v) {
  // Every case runs in both slot orders: the builders name slots, not numbers.
  for (const char* k : {"gapsq_32a", "gapsq_32b"}) {
    // gap = estimate - 1.0 under the sentinel, whatever scaled holds.
    v.push_back(Case(k, "sentinel base: target 1.0 even for NaN or infinite scaled")
                    .fill("base", kNegOne)
                    .fill("estimate", kThree)
                    .fill("weight", kOne)
                    .at("scaled", 0, kQuietNan)
                    .at("scaled", 5, kInf)
                    .at("scaled", 14, kNegInf)
                    .at("scaled", 23, kSignalingNan)
                    .at("scaled", 31, 0xFFC0BEEF)
                    .expect_fill("gap_sq", kFour)
                    .expect_fill("weighted_gap", kTwo));
    // In the other lanes the gap is 1 - 1 = +0, which indices 1 and 30 check, so a NaN cannot
    // spread sideways unnoticed. weight stays +0 on purpose: NaN * 0 is NaN, so a zero weight must
    // not be used as a shortcut past the product.
    v.push_back(Case(k, "NaN base never matches the sentinel: NaN outputs, even at weight 0")
                    .fill("base", kOne)
                    .fill("estimate", kOne)
                    .at("base", 0, kQuietNan)
                    .at("base", 9, 0xFFC12345)
                    .at("base", 18, kSignalingNan)
                    .at("base", 31, 0xFF800001)
                    .expect_at("gap_sq", 0, kAnyNan)
                    .expect_at("gap_sq", 9, kAnyNan)
                    .expect_at("gap_sq", 18, kAnyNan)
                    .expect_at("gap_sq", 31, kAnyNan)
                    .expect_at("weighted_gap", 0, kAnyNan)
                    .expect_at("weighted_gap", 9, kAnyNan)
                    .expect_at("weighted_gap", 18, kAnyNan)
                    .expect_at("weighted_gap", 31, kAnyNan)
                    .expect_at("gap_sq", 1, kPosZero)
                    .expect_at("weighted_gap", 30, kPosZero));
    // With scaled = +0 the target is base itself, so the gap is -base.
    v.push_back(Case(k, "the neighbours of -1.0 are not the sentinel")
                    .at("base", 3, kBelowNegOne)
                    .at("base", 4, kAboveNegOne)
                    .at("base", 29, kBelowNegOne)
                    .at("base", 30, kNegOne)
                    .fill("weight", kOne)
                    .expect_at("weighted_gap", 3, 0x3F800001)
                    .expect_at("gap_sq", 3, 0x3F800002)
                    .expect_at("weighted_gap", 4, 0x3F7FFFFF)
                    .expect_at("gap_sq", 4, 0x3F7FFFFE)
                    .expect_at("weighted_gap", 29, 0x3F800001)
                    .expect_at("weighted_gap", 30, kNegOne)
                    .expect_at("gap_sq", 30, kOne));
    // Index 7 has an infinite target, so the gap is 0 - inf = -inf, whose square is +inf. Taking
    // either neighbour for the sentinel would give a target of 1.0 and a finite gap_sq of 1
    // instead.
    v.push_back(Case(k, "a neighbour of -1.0 with NaN scaled stays NaN")
                    .at("base", 6, kBelowNegOne)
                    .at("scaled", 6, kQuietNan)
                    .at("base", 7, kAboveNegOne)
                    .at("scaled", 7, kInf)
                    .expect_at("gap_sq", 6, kAnyNan)
                    .expect_at("weighted_gap", 6, kAnyNan)
                    .expect_at("gap_sq", 7, kInf)
                    .expect_at("weighted_gap", 7, kAnyNan));  // gap -inf times weight +0
    // The target is 1.0, so 1 - 1 = +0 in every lane and only the weight shapes weighted_gap. +0 *
    // -2 is -0, +0 * inf is NaN, and the negative subnormal 0x80000001 at index 17 still passes
    // its sign on to the zero.
    v.push_back(Case(k, "sentinel and estimate 1.0: gap +0, weighted by sign, NaN for inf weight")
                    .fill("base", kNegOne)
                    .fill("estimate", kOne)
                    .fill("weight", kTwo)
                    .at("weight", 1, kNegTwo)
                    .at("weight", 2, kInf)
                    .at("weight", 3, kNegInf)
                    .at("weight", 17, 0x80000001)
                    .expect_fill("gap_sq", kPosZero)
                    .expect_at("weighted_gap", 0, kPosZero)
                    .expect_at("weighted_gap", 1, kNegZero)
                    .expect_at("weighted_gap", 2, kAnyNan)
                    .expect_at("weighted_gap", 3, kAnyNan)
                    .expect_at("weighted_gap", 17, kNegZero)
                    .expect_at("weighted_gap", 31, kPosZero));
    // (5/8 * 0.9) rounds to 9/16 exactly, + -1/2 gives 1/16: one rounding of
    // the whole multiply-add would leave 1/16 - 2^-26.
    v.push_back(Case(k, "product rounded before the addition: gap exactly +0")
                    .fill("scaled", kFiveEighths)
                    .fill("base", kNegHalf)
                    .fill("estimate", kSixteenth)
                    .fill("weight", kNegOne)
                    .expect_fill("gap_sq", kPosZero)
                    .expect_fill("weighted_gap", kNegZero));
    // With the target at 1.0 the estimate alone decides the gap. At 3e38 neighbouring floats are
    // 2^104 apart, so subtracting 1 changes nothing: the square overflows to +inf, while half the
    // gap is still finite. Index 8 squares -inf to +inf, but -inf times its +0 weight is NaN.
    v.push_back(Case(k, "infinite and NaN estimates, overflowing squares")
                    .fill("base", kNegOne)
                    .fill("weight", kHalf)
                    .at("estimate", 0, kInf)
                    .at("estimate", 8, kNegInf)
                    .at("weight", 8, kPosZero)
                    .at("estimate", 16, kQuietNan)
                    .at("estimate", 24, kThreeE38)
                    .expect_at("gap_sq", 0, kInf)
                    .expect_at("weighted_gap", 0, kInf)
                    .expect_at("gap_sq", 8, kInf)
                    .expect_at("weighted_gap", 8, kAnyNan)
                    .expect_at("gap_sq", 16, kAnyNan)
                    .expect_at("weighted_gap", 16, kAnyNan)
                    .expect_at("gap_sq", 24, kInf)
                    .expect_at("weighted_gap", 24, 0x7EE1B1E6));  // 1.5e38
    // estimate is left at +0, so the gap is 0 - 1. If the sentinel were missed, the target would
    // be about 0.9 * FLT_MAX and gap_sq would overflow to +inf.
    v.push_back(Case(k, "sentinel in every lane: gap -1, gap_sq 1, weighted -2")
                    .fill("base", kNegOne)
                    .fill("scaled", kMaxFloat)
                    .fill("weight", kTwo)
                    .expect_fill("gap_sq", kOne)
                    .expect_fill("weighted_gap", kNegTwo));
  }
}

// Expected values follow result = (source - shift) * multiplier, with the difference rounded
// first. Index 39 is used beside the low indices so that the end of the data is checked as well as
// the start.
void centerscale_cases(std::vector<Case>& v) {
  const char* k = "centerscale_40";
  // source and multiplier are both 1.0, so the NaN can come only from shift.
  v.push_back(Case(k, "NaN shift makes every result NaN")
                  .fill("shift", 0x7FC0ABCD)
                  .fill("multiplier", kOne)
                  .fill("source", kOne)
                  .expect_fill("result", kAnyNan));
  // A finite source less +inf is -inf, and the multiplier then decides: -0.5 turns it into +inf, a
  // zero of either sign gives NaN, and a NaN multiplier stays NaN. Index 39 shows that -inf - inf
  // is -inf, not NaN; only inf - inf at index 0 is undefined.
  v.push_back(Case(k, "+inf shift: NaN for +inf or NaN source, else -inf times the multiplier")
                  .fill("shift", kInf)
                  .fill("multiplier", kTwo)
                  .fill("source", kOne)
                  .at("source", 0, kInf)
                  .at("source", 1, kQuietNan)
                  .at("multiplier", 2, kNegHalf)
                  .at("multiplier", 3, kPosZero)
                  .at("multiplier", 4, kNegZero)
                  .at("multiplier", 5, kSignalingNan)
                  .at("source", 39, kNegInf)
                  .expect_at("result", 0, kAnyNan)
                  .expect_at("result", 1, kAnyNan)
                  .expect_at("result", 2, kInf)
                  .expect_at("result", 3, kAnyNan)
                  .expect_at("result", 4, kAnyNan)
                  .expect_at("result", 5, kAnyNan)
                  .expect_at("result", 6, kNegInf)
                  .expect_at("result", 39, kNegInf));
  // 3 - 3 is +0 when rounding to nearest, so a multiplier of -2 gives -0 and an infinite one gives
  // NaN. An early exit that returned +0 for equal operands would fail at indices 10, 11 and 38.
  v.push_back(Case(k, "source equal to shift: +0 difference, signed by the multiplier")
                  .fill("shift", kThree)
                  .fill("source", kThree)
                  .fill("multiplier", kTwo)
                  .at("multiplier", 10, kNegTwo)
                  .at("multiplier", 11, kInf)
                  .at("multiplier", 38, kNegInf)
                  .expect_at("result", 0, kPosZero)
                  .expect_at("result", 10, kNegZero)
                  .expect_at("result", 11, kAnyNan)
                  .expect_at("result", 38, kAnyNan)
                  .expect_at("result", 39, kPosZero));
  // (1 + 2^-23) - 1 = 2^-23, times 3; products first would give 3 + 2^-22
  // rounded to 3 + 2^-21, less 3: 2^-21.
  v.push_back(Case(k, "subtraction before multiplication")
                  .fill("shift", kOne)
                  .fill("source", 0x3F800001)
                  .fill("multiplier", kThree)
                  .expect_fill("result", 0x34C00000));  // 3 * 2^-23
  // Subtracting +0 keeps the sign of a -0 source, so index 0 stays -0, while index 1 turns +0 into
  // -0 through its -1 multiplier. Indices 2 and 3 would become zeros if subnormals were flushed.
  // Index 39 doubles FLT_MAX, which overflows to +inf.
  v.push_back(Case(k, "zeros of either sign and subnormals as they come")
                  .fill("shift", kPosZero)
                  .fill("multiplier", kOne)
                  .at("source", 0, kNegZero)
                  .at("source", 1, kPosZero)
                  .at("source", 2, kMinSubnormal)
                  .at("source", 3, 0x807FFFFF)
                  .at("multiplier", 1, kNegOne)
                  .at("source", 39, kMaxFloat)
                  .at("multiplier", 39, kTwo)
                  .expect_at("result", 0, kNegZero)
                  .expect_at("result", 1, kNegZero)
                  .expect_at("result", 2, kMinSubnormal)
                  .expect_at("result", 3, 0x807FFFFF)
                  .expect_at("result", 39, kInf));
}

// lnscore_1 with the gap set through base alone (scaled = estimate = +0,
// so gap = base); the logarithms named here are the ones IEEE 754 fixes.
Case lnscore(std::string what, std::uint32_t log_arg, std::uint32_t gap) {
  // A gap of -0 cannot be made this way: scaled * 0.9f is +0, and +0 + -0 is +0. Such a case has
  // to set scaled to -0 as well.
  return Case("lnscore_1", std::move(what)).fill("log_arg", log_arg).fill("base", gap);
}

// Expected values follow recip_term = (-1 / log_arg) * gap and log_term = ln(log_arg) * gap. Log
// arguments are chosen where the logarithm is exact, infinite or NaN, or else log_term is left
// unchecked, as for log_arg 3, or the gap is zero or NaN.
void lnscore_cases(std::vector<Case>& v) {
  // -1/3 rounds to 0xBEAAAAAB; times 5 that is 0xBFD55556, one unit above
  // the correctly rounded -5/3 (0xBFD55555).
  v.push_back(lnscore("reciprocal rounded before the multiplication", kThree, 0x40A00000)
                  .expect_fill("recip_term", 0xBFD55556));
  // ln(1) is exactly +0, so log_term shows only the sign of the gap, and recip_term is -1 * 2.5 =
  // -2.5.
  v.push_back(lnscore("log_arg 1.0, positive gap: -gap and +0", kOne, 0x40200000)
                  .expect_fill("recip_term", 0xC0200000)
                  .expect_fill("log_term", kPosZero));
  // The gap comes through estimate here, 0 - 2.5 = -2.5, so the direction of the subtraction is
  // checked too. Swapping its operands would flip the sign of both outputs.
  v.push_back(Case("lnscore_1", "log_arg 1.0, negative gap: -gap and -0")
                  .fill("log_arg", kOne)
                  .fill("estimate", 0x40200000)
                  .expect_fill("recip_term", 0x40200000)
                  .expect_fill("log_term", kNegZero));
  // -1 / +0 and ln(+0) are both -inf, so the sign of the gap carries straight through; the next
  // two cases flip it and then make it zero, where inf * 0 is NaN.
  v.push_back(lnscore("log_arg +0, positive gap: both -inf", kPosZero, kTwo)
                  .expect_fill("recip_term", kNegInf)
                  .expect_fill("log_term", kNegInf));
  v.push_back(lnscore("log_arg +0, negative gap: both +inf", kPosZero, kNegTwo)
                  .expect_fill("recip_term", kInf)
                  .expect_fill("log_term", kInf));
  v.push_back(lnscore("log_arg +0, zero gap: both NaN", kPosZero, kPosZero)
                  .expect_fill("recip_term", kAnyNan)
                  .expect_fill("log_term", kAnyNan));
  // The two terms part here: -1 / -0 is +inf, but the logarithm of a zero is -inf whatever its
  // sign. Code that drops the sign of the zero would get recip_term wrong.
  v.push_back(lnscore("log_arg -0: +inf reciprocal term, -inf logarithm", kNegZero, kTwo)
                  .expect_fill("recip_term", kInf)
                  .expect_fill("log_term", kNegInf));
  v.push_back(lnscore("log_arg -0, negative gap", kNegZero, kNegTwo)
                  .expect_fill("recip_term", kNegInf)
                  .expect_fill("log_term", kInf));
  // log_arg is -2, so the factor is -1 / -2 = 0.5. A NaN logarithm must not spread to recip_term.
  v.push_back(lnscore("negative log_arg: NaN logarithm, reciprocal as usual", 0xC0000000, kThree)
                  .expect_fill("recip_term", 0x3FC00000)  // 0.5 * 3
                  .expect_fill("log_term", kAnyNan));
  // -1 / -inf is +0, so the product keeps a plus sign. The logarithm is already NaN before the
  // zero gap is applied.
  v.push_back(lnscore("log_arg -inf, zero gap: NaN logarithm, +0 reciprocal term", kNegInf, kPosZero)
                  .expect_fill("recip_term", kPosZero)  // +0 * +0
                  .expect_fill("log_term", kAnyNan));
  // -1 / +inf is -0, and times 2 it stays -0, so the sign of recip_term still follows the gap when
  // its size is gone.
  v.push_back(lnscore("log_arg +inf, positive gap: -0 and +inf", kInf, kTwo)
                  .expect_fill("recip_term", kNegZero)
                  .expect_fill("log_term", kInf));
  v.push_back(lnscore("log_arg +inf, negative gap: +0 and -inf", kInf, kNegTwo)
                  .expect_fill("recip_term", kPosZero)
                  .expect_fill("log_term", kNegInf));
  // -0 * +0 is -0, while inf * 0 is NaN, so a zero gap leaves only one of the two terms defined.
  v.push_back(lnscore("log_arg +inf, zero gap: NaN logarithm term", kInf, kPosZero)
                  .expect_fill("recip_term", kNegZero)
                  .expect_fill("log_term", kAnyNan));
  // Here the terms swap roles: -0 * inf is NaN, while inf * inf is +inf.
  v.push_back(lnscore("log_arg +inf, infinite gap: NaN reciprocal term", kInf, kInf)
                  .expect_fill("recip_term", kAnyNan)
                  .expect_fill("log_term", kInf));
  v.push_back(lnscore("NaN log_arg: both NaN", 0x7FC00ABC, kTwo)
                  .expect_fill("recip_term", kAnyNan)
                  .expect_fill("log_term", kAnyNan));
  // log_arg 2 gives a finite reciprocal and a finite logarithm, so the NaN must arrive through the
  // gap. Each of its three inputs is tried alone.
  for (const char* slot : {"scaled", "base", "estimate"}) {
    v.push_back(Case("lnscore_1", std::string("NaN ") + slot + ": both NaN")
                    .fill("log_arg", kTwo)
                    .fill(slot, kSignalingNan)
                    .expect_fill("recip_term", kAnyNan)
                    .expect_fill("log_term", kAnyNan));
  }
  // A gap of exactly +0 shows as -0.5 * +0 = -0; any rounding error would
  // leave a nonzero term.
  v.push_back(Case("lnscore_1", "product rounded before the addition: gap exactly +0")
                  .fill("log_arg", kTwo)
                  .fill("scaled", kFiveEighths)
                  .fill("base", kNegHalf)
                  .fill("estimate", kSixteenth)
                  .expect_fill("recip_term", kNegZero)
                  .expect_fill("log_term", kPosZero));
}

// neg_double_gap is formed as +0 - (gap + gap), not as gap * -2. The two differ only in the sign
// of a zero, which the first case settles.
void gapsq_1_cases(std::vector<Case>& v) {
  const char* k = "gapsq_1";
  // +0 - (+0) is +0, whereas -2 * +0 would be -0.
  v.push_back(Case(k, "gap +0: neg_double_gap +0, not -0")
                  .fill("base", kOne)
                  .fill("estimate", kOne)
                  .expect_fill("neg_double_gap", kPosZero)
                  .expect_fill("gap_sq", kPosZero));
  // -0 * 0.9 = -0, -0 + -0 = -0, -0 - +0 = -0; +0 - (-0) is +0.
  v.push_back(Case(k, "gap -0: neg_double_gap still +0")
                  .fill("scaled", kNegZero)
                  .fill("base", kNegZero)
                  .fill("estimate", kPosZero)
                  .expect_fill("neg_double_gap", kPosZero)
                  .expect_fill("gap_sq", kPosZero));
  // The target is 1 * 0.9f + 0, which is 0.9f itself. Doubling only raises the exponent, so
  // 0x3F666666 becomes 0x3FE66666 and then gets its sign bit, while the square has to be rounded.
  v.push_back(Case(k, "scaled 1.0: gap 0.9f, twice exact")
                  .fill("scaled", kOne)
                  .expect_fill("neg_double_gap", 0xBFE66666)
                  .expect_fill("gap_sq", 0x3F4F5C28));
  // 2 * 2^127 = 2^128 is beyond FLT_MAX, so doubling overflows although the gap itself is finite.
  v.push_back(Case(k, "gap 2^127: twice overflows, -inf and +inf")
                  .fill("base", kTwoTo127)
                  .expect_fill("neg_double_gap", kNegInf)
                  .expect_fill("gap_sq", kInf));
  // Setting estimate instead of base makes the gap 0 - 2^127, which flips neg_double_gap but not
  // the square.
  v.push_back(Case(k, "gap -2^127: +inf and +inf")
                  .fill("estimate", kTwoTo127)
                  .expect_fill("neg_double_gap", kInf)
                  .expect_fill("gap_sq", kInf));
  // The gap is 2^-149, the smallest positive float. Its double 2^-148 has the bits 0x00000002, or
  // 0x80000002 when negated, while 2^-298 is far too small for any float.
  v.push_back(Case(k, "subnormal gap: doubled exactly, square underflows to +0")
                  .fill("base", kMinSubnormal)
                  .expect_fill("neg_double_gap", 0x80000002)
                  .expect_fill("gap_sq", kPosZero));
  // Without the separate rounding of the product the gap would be -2^-26, giving neg_double_gap
  // 2^-25 and gap_sq 2^-52.
  v.push_back(Case(k, "product rounded before the addition: gap exactly +0")
                  .fill("scaled", kFiveEighths)
                  .fill("base", kNegHalf)
                  .fill("estimate", kSixteenth)
                  .expect_fill("neg_double_gap", kPosZero)
                  .expect_fill("gap_sq", kPosZero));
  // inf * 0.9 + -inf is NaN before estimate is subtracted, so both outputs inherit it.
  v.push_back(Case(k, "infinities of both signs in the target: NaN")
                  .fill("scaled", kInf)
                  .fill("base", kNegInf)
                  .expect_fill("neg_double_gap", kAnyNan)
                  .expect_fill("gap_sq", kAnyNan));
  // The other slots stay +0, so each NaN has to pass through its own operand: the product, the
  // addition or the subtraction.
  for (const char* slot : {"scaled", "base", "estimate"}) {
    v.push_back(Case(k, std::string("NaN ") + slot + ": both NaN")
                    .fill(slot, 0xFFC00001)
                    .expect_fill("neg_double_gap", kAnyNan)
                    .expect_fill("gap_sq", kAnyNan));
  }
}

}  // namespace

// The builders only append, so cases come out grouped by builder in this call order. A new builder
// must be called here for its cases to be returned.
std::vector<Case> loss_cases() {
  std::vector<Case> v;
  gapsq_32_cases(v);
  centerscale_cases(v);
  lnscore_cases(v);
  gapsq_1_cases(v);
  return v;
}

}  // namespace kp::cases
