// Terms: the rewrite rules give the forms documented in docs/prove.md, and
// equality is decided by cases only where comparisons differ.
#include <gtest/gtest.h>

#include <functional>

#include "prover/term.h"

namespace kp::prover {
namespace {

class TermTest : public testing::Test {
 protected:
  Terms t;
  TermId x = t.input(1, 0, 32), y = t.input(2, 0, 32), z = t.input(3, 0, 32);
  TermId ones = t.f32(0xFFFFFFFF), zero = t.f32(0);
};

TEST_F(TermTest, MaskAndNotOrIsASelection) {
  const TermId p = t.feq(x, t.f32(0xBF800000));
  const TermId m = t.select(p, ones, zero);         // cmpeqps
  const TermId picked = t.band(m, y);               // andps
  const TermId other = t.band(t.bxor(m, ones), z);  // andnps
  EXPECT_EQ(picked, t.select(p, y, zero));
  EXPECT_EQ(other, t.select(p, zero, z));
  EXPECT_EQ(t.bor(picked, other), t.select(p, y, z));  // orps
  EXPECT_EQ(t.bor(other, picked), t.select(p, y, z));
  // Within a branch on the mask's condition, a choice on it is decided:
  // ((m & (other | 1.0)) | other) is (p ? 1.0 : z).
  EXPECT_EQ(t.bor(t.band(m, t.bor(other, t.f32(0x3F800000))), other), t.select(p, t.f32(0x3F800000), z));
}

TEST_F(TermTest, SignBitIdiomsAreNegation) {
  EXPECT_EQ(t.add(x, t.f32(0x80000000)), t.fneg(x));
  EXPECT_EQ(t.bxor(t.f32(0x80000000), x), t.fneg(x));
  EXPECT_EQ(t.fneg(t.fneg(x)), x);
  EXPECT_NE(t.add(x, t.f32(0x80000001)), t.fneg(x));
}

TEST_F(TermTest, NonNanConstantsCommuteAndNothingElseDoes) {
  EXPECT_EQ(t.fadd(t.f32(0), x), t.fadd(x, t.f32(0)));
  EXPECT_EQ(t.fmul(t.f32(0x3F666666), x), t.fmul(x, t.f32(0x3F666666)));
  EXPECT_EQ(t.fadd(t.f32(0xFF800000), x), t.fadd(x, t.f32(0xFF800000)));  // -inf is not a NaN
  EXPECT_NE(t.fadd(t.f32(0x7FC00000), x), t.fadd(x, t.f32(0x7FC00000)));  // a NaN constant keeps its place
  EXPECT_NE(t.fadd(x, y), t.fadd(y, x));
  EXPECT_NE(t.fsub(t.f32(0), x), t.fsub(x, t.f32(0)));
  EXPECT_NE(t.fmax(x, y), t.fmax(y, x));
  // Where NaN bits are open, sums and products commute.
  const TermId a = t.fmul(t.fadd(x, y), z), b = t.fmul(z, t.fadd(y, x));
  EXPECT_FALSE(equal(t, a, b));
  EXPECT_TRUE(equal(t, commute(t, a, true), commute(t, b, true)));
  EXPECT_FALSE(equal(t, commute(t, a, false), commute(t, b, false)));
  EXPECT_FALSE(equal(t, commute(t, t.fsub(x, y), true), commute(t, t.fsub(y, x), true)));
}

// x + y and y + x differ only when both are NaNs. Their order is free only
// on a way to the output that cannot tell one NaN from another: each case
// puts both sums in one context and says whether the results may be taken
// as equal.
TEST_F(TermTest, SumsCommuteOnlyWhereTheirNaNBitsCannotShow) {
  const TermId s1 = t.fadd(x, y), s2 = t.fadd(y, x);
  const TermId nan = t.f32(0x7FC00000);
  struct Case {
    const char* what;
    std::function<TermId(TermId)> context;
    bool nan_open;  // the output's NaN bits are open
    bool same;
  };
  const Case cases[] = {
      {"the sum, NaN bits open", [](TermId s) { return s; }, true, true},
      {"the sum, NaN bits exact", [](TermId s) { return s; }, false, false},
      {"float arithmetic", [&](TermId s) { return t.fsub(t.fmul(s, z), x); }, true, true},
      {"negation and absolute value", [&](TermId s) { return t.band(t.fneg(s), t.f32(0x7FFFFFFF)); }, true,
       true},
      {"a selection's value", [&](TermId s) { return t.select(t.flt(z, x), s, z); }, true, true},
      {"a selection's value, NaN bits exact", [&](TermId s) { return t.select(t.flt(z, x), s, z); }, false,
       false},
      {"a maximum's value", [&](TermId s) { return t.fmax(s, z); }, true, true},
      {"a float comparison, NaN bits exact", [&](TermId s) { return t.select(t.flt(s, z), x, y); }, false,
       true},
      {"its bits compared", [&](TermId s) { return t.select(t.ieq(s, nan), x, y); }, true, false},
      {"its bits in integer arithmetic", [&](TermId s) { return t.bxor(s, t.shl(t.bxor(s, z), 8)); }, true,
       false},
      {"its bits xor another value", [&](TermId s) { return t.bxor(s, z); }, true, false},
      {"its bits converted (cvtsi2ss)", [&](TermId s) { return t.itof(s); }, true, false},
      {"converted to an integer (cvttss2si)", [&](TermId s) { return t.ftoi(s); }, true, false},
      {"a maths function's argument", [&](TermId s) { return t.call(call_index("expf"), s); }, true, false},
      {"its low byte (a bool slot)", [&](TermId s) { return t.zext(t.trunc(s, 8), 32); }, true, false},
      {"a maximum compared by bits", [&](TermId s) { return t.select(t.ieq(t.fmax(zero, s), nan), x, y); },
       true, false},
  };
  for (const Case& c : cases) {
    const TermId got = commute(t, c.context(s1), c.nan_open), want = commute(t, c.context(s2), c.nan_open);
    EXPECT_EQ(equal(t, got, want), c.same) << c.what;
  }
  // The library that writes +0.0 where the bits of x + y and y + x differ
  // (two NaNs of other payloads) is not the definition's y + x.
  const TermId probe = t.select(t.ieq(s1, s2), s1, zero);
  EXPECT_FALSE(equal(t, commute(t, probe, true), commute(t, s2, true)));
}

TEST_F(TermTest, PartialRegisterWritesReduceToTheByteWritten) {
  const TermId b = t.select(t.flt(x, y), t.constant(1, 8), t.constant(0, 8));  // setcc
  const TermId reg = t.bor(t.band(t.opaque(64), t.constant(~0xFFull, 64)), t.zext(b, 64));
  EXPECT_EQ(t.trunc(reg, 8), b);
  EXPECT_EQ(t.trunc(t.zext(t.trunc(reg, 8), 32), 8), b);
}

TEST_F(TermTest, ComparisonsAreDecidedByCases) {
  // ucomiss r, 0; setnp; cmovne 0: (ZF ? !unordered : 0), as the library
  // computes r == 0.0; the definition writes the ordered r == 0.0.
  const TermId r = t.call(call_index("fmodf"), t.itof(x), t.f32(0x41A00000));
  const TermId one = t.constant(1, 8), none = t.constant(0, 8);
  const TermId zf = t.lor(t.feq(r, zero), t.funordered(r, zero));
  const TermId machine = t.select(zf, t.select(t.lnot(t.funordered(r, zero)), one, none), none);
  const TermId model = t.select(t.feq(r, zero), one, none);
  EXPECT_NE(machine, model);
  EXPECT_TRUE(equal(t, machine, model));
  // Unordered taken as "equal" is a different result.
  EXPECT_FALSE(equal(t, t.select(zf, one, none), model));
  // The ordered and unordered forms of "below": 3.0 > x vs !(x >= 3.0).
  const TermId three = t.f32(0x40400000);
  EXPECT_TRUE(equal(t, t.flt(x, three), t.lnot(t.lnot(t.flt(x, three)))));
  EXPECT_FALSE(equal(t, t.flt(x, three), t.lnot(t.fle(three, x))));
}

TEST_F(TermTest, FirstDifferenceNamesTheDifferingSubTerms) {
  const TermId a = t.fadd(t.fadd(t.fadd(t.f32(0), x), y), z);
  const TermId b = t.fadd(t.fadd(x, y), z);
  const auto [da, db] = first_difference(t, a, b);
  EXPECT_EQ(da, t.fadd(x, t.f32(0)));
  EXPECT_EQ(db, x);
  const LeafName leaf = [](std::uint32_t s, std::uint32_t e) {
    return "s" + std::to_string(s) + "[" + std::to_string(e) + "]";
  };
  EXPECT_EQ(show(t, da, leaf), "(s1[0] + 0x00000000(0))");
  EXPECT_EQ(show(t, t.fneg(x), leaf), "-s1[0]");
}

}  // namespace
}  // namespace kp::prover
