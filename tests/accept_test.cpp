// The rule that accepts an output element, which every comparison of the
// pack uses: what it refuses, slot by slot, and what it lets through.
#include <gtest/gtest.h>

#include "bits/accept.h"
#include "cases/cases.h"
#include "kernelpack/slots.h"
#include "support.h"

namespace kp::test {
namespace {

struct Row {
  const char* kernel;
  std::size_t slot;
  std::uint32_t want, got;
  bool accepted;
  const char* why;
};

// Open slots take any NaN for a NaN; exact float slots, int32 and bool
// slots take only their bits, NaN-looking or not.
const Row kRows[] = {
    {"dot_40", KP_DOT_40_DOT, 0x3F800000, 0x3F800000, true, "same bits"},
    {"dot_40", KP_DOT_40_DOT, 0x7FC00000, 0xFFC12345, true, "open: any NaN for a NaN"},
    {"dot_40", KP_DOT_40_DOT, 0x7FC00000, 0x7F800001, true, "open: a signalling NaN is a NaN"},
    {"dot_40", KP_DOT_40_DOT, 0x7FC00000, 0x7F800000, false, "open: infinity is no NaN"},
    {"dot_40", KP_DOT_40_DOT, 0x7F800000, 0x7FC00000, false, "open: a NaN for an infinity"},
    {"dot_40", KP_DOT_40_DOT, 0x00000000, 0x80000000, false, "open: -0 for +0"},
    {"rowpeak_32x40", KP_ROWPEAK_32X40_ROW_MAX, 0x7FC00000, 0x7FC00001, false, "exact: other payload"},
    {"rowpeak_32x40", KP_ROWPEAK_32X40_ROW_MAX, 0xFFC00000, 0x7FC00000, false, "exact: other sign"},
    {"unitfold_40", KP_UNITFOLD_40_SUMS, 0x7FC00001, 0x7FC00001, true, "exact: the very NaN"},
    {"copy_1", KP_COPY_1_DST, 0x7F800001, 0x7FC00001, false, "a copy keeps a signalling NaN"},
    {"ftoi_1", KP_FTOI_1_Y, 0x7FC00000, 0x7FC00001, false, "int32: no NaN rule"},
    {"below3_1", KP_BELOW3_1_Y, 0x01, 0x02, false, "bool: its byte"},
};

TEST(Accept, RefusesAllButTheDefinedBitsAndOpenNans) {
  for (const Row& r : kRows) {
    const catalog::Kernel& k = kernel(r.kernel);
    EXPECT_EQ(bits::accepts(k.slot(r.slot), r.want, r.got), r.accepted) << r.kernel << ": " << r.why;
    const auto miss = bits::compare(k, r.slot, 3, r.want, r.got);
    EXPECT_EQ(!miss, r.accepted) << r.kernel << ": " << r.why;
    if (miss) {
      EXPECT_EQ(miss->text.rfind(std::string(k.slot(r.slot).name) + "[3]: expected ", 0), 0u) << miss->text;
    }
  }
  const auto any = bits::compare(kernel("dot_40"), KP_DOT_40_DOT, 0, 0x7FC00000, 0);
  ASSERT_TRUE(any);
  EXPECT_EQ(any->text, "dot[0]: expected any NaN, got 0 (0x00000000)");
}

// A table may expect "any NaN" only where the slot leaves NaN bits open.
TEST(AcceptDeathTest, CaseTableRefusesAnyNanInAnExactSlot) {
  EXPECT_DEATH(cases::Case("rowpeak_32x40", "x").expect_at("row_max", 0, cases::kAnyNan),
               "rowpeak_32x40 slot row_max has exact NaN bits");
  EXPECT_DEATH(cases::Case("ftoi_1", "x").expect_fill("y", cases::kAnyNan), "ftoi_1 slot y");
  EXPECT_EQ(cases::Case("dot_40", "x").expect_at("dot", 0, cases::kAnyNan).expect.size(), 1u);
}

}  // namespace
}  // namespace kp::test
