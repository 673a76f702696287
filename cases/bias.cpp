/*
 * Builds the cases of the rowshift kernels, whose output is each row plus a bias per column, and
 * of the colsum kernels, which add up 32 rows per column. `bias_cases` fills one vector with the
 * rowshift cases and hands it to `colsum_cases`, which appends its own. Elements are addressed as
 * width * row + column, and an input that a case leaves unset is +0, because `Case::apply` zeroes
 * the read slots first.
 */
#include "cases.h"
#include "bits/bits.h"

namespace kp::cases {

using namespace bits;

namespace {

// One column of 32 rows for the column sums: the rows named, every other row
// `others`, and the sum that the row order gives.
struct Column {
  const char* what;
  // Pairs of row number and bits; they replace `others` in those rows.
  std::vector<std::pair<std::size_t, std::uint32_t>> rows;
  std::uint32_t others;
  std::uint32_t sum;
};

// The sums hold for a running sum that starts at +0 and adds row 0 to row 31 in order. From +0, 32
// times -0 stays +0, while a sum started from row 0 itself would end at -0. Floats from 2^24 to
// 2^25 are 2 apart and ties go to the even mantissa: 2^24 + 1 falls back to 2^24 each time, but
// 2^24 + 31 lies between +30 and +32 and rounds to +32, 16 steps up, hence 0x4B800010.
const Column kColumns[] = {
    {"32 x -0 sums to +0", {}, kNegZero, kPosZero},
    {"2^24 first: every later 1.0 is lost", {{0, kTwoTo24}}, kOne, kTwoTo24},
    {"2^24 last: 31 ones first, 2^24 + 31 rounds to 2^24 + 32", {{31, kTwoTo24}}, kOne, 0x4B800010},
    {"3e38, 3e38, -3e38 overflows before the negative row",
     {{0, kThreeE38}, {1, kThreeE38}, {2, kNegThreeE38}},
     kPosZero,
     kInf},
    {"3e38, -3e38, 3e38 cancels first",
     {{0, kThreeE38}, {1, kNegThreeE38}, {2, kThreeE38}},
     kPosZero,
     kThreeE38},
    {"NaN in row 0 makes the column NaN", {{0, 0x7FC00ABC}}, kOne, kAnyNan},
    {"NaN in row 17 makes the column NaN", {{17, 0xFF800123}}, kOne, kAnyNan},
    {"NaN in row 31 makes the column NaN", {{31, kQuietNan}}, kNegOne, kAnyNan},
    {"+inf and -inf in one column give NaN", {{3, kInf}, {30, kNegInf}}, kOne, kAnyNan},
    {"-inf stays -inf among finite rows", {{9, kNegInf}}, kOne, kNegInf},
    {"FLT_MAX rows overflow to +inf by row 1; -inf in row 9 then gives NaN",
     {{9, kNegInf}},
     kMaxFloat,
     kAnyNan},
    {"32 smallest subnormals are not flushed", {}, kMinSubnormal, 0x00000020},
};

// Each column pattern at the first and last column and, in colsum_32x128,
// on both sides of the register/memory split of its running sums.
std::vector<Case> colsum_cases(std::vector<Case>& v) {
  for (const char* k : {"colsum_32x40", "colsum_32x128"}) {
    const bool wide = std::string_view(k) == "colsum_32x128";
    const std::size_t width = wide ? 128 : 40;
    const std::vector<std::size_t> cols =
        wide ? std::vector<std::size_t>{0, 39, 55, 56, 127} : std::vector<std::size_t>{0, 13, 39};
    for (const Column& col : kColumns) {
      Case c(k, col.what);
      for (std::size_t column : cols) {
        // All 32 rows get `others` before the named rows are set. Elements are applied in the
        // order they were added, so the later entry wins; swapping the two loops would erase the
        // named rows.
        for (std::size_t r = 0; r < 32; ++r) c.at("out_grad", width * r + column, col.others);
        for (auto [r, bits] : col.rows) c.at("out_grad", width * r + column, bits);
        c.expect_at("bias_grad", column, col.sum);
      }
      // Column 1 is in neither list of columns, so its inputs stay +0 and a value leaking in from
      // column 0 would show here.
      c.expect_at("bias_grad", 1, kPosZero);  // a column of +0
      v.push_back(std::move(c));
    }
    v.push_back(Case(k, "every column -0 gives every sum +0")
                    .fill("out_grad", kNegZero)
                    .expect_fill("bias_grad", kPosZero));
    v.push_back(Case(k, "every column 1.0 gives 32.0")
                    .fill("out_grad", kOne)
                    .expect_fill("bias_grad", 0x42000000 /* 32 */));
  }
  // `v` is a reference, so this returns a copy of the caller's whole vector, rowshift cases
  // included.
  return v;
}

}  // namespace

std::vector<Case> bias_cases() {
  std::vector<Case> v;
  for (const char* k : {"rowshift_32x40", "rowshift_1x40"}) {
    const std::size_t rows = std::string_view(k) == "rowshift_32x40" ? 32 : 1;
    // Index of the last row's first element: 40 * 31 = 1240 for 32 rows, 0 for one row. In the
    // one-row kernel `last + n` and `n` are the same element, so inputs and expectations written
    // either way must agree.
    const std::size_t last = 40 * (rows - 1);
    v.push_back(Case(k, "NaN bias fills its column, NaN row element only itself")
                    .fill("rows", kOne)
                    .at("bias", 7, kQuietNan)
                    .at("rows", last + 3, 0x7FC12345)
                    .expect_at("shifted", 7, kAnyNan)
                    .expect_at("shifted", last + 7, kAnyNan)
                    .expect_at("shifted", last + 3, kAnyNan)
                    .expect_at("shifted", last + 2, kOne)
                    .expect_at("shifted", 8, kOne));
    // Each pairing has a column of its own, so the three do not collide when `last` is 0.
    v.push_back(Case(k, "+inf + -inf is NaN, same-sign infinities stay")
                    .at("rows", 0, kInf)
                    .at("bias", 0, kNegInf)
                    .at("rows", 1, kInf)
                    .at("bias", 1, kInf)
                    .at("rows", last + 2, kNegInf)
                    .at("bias", 2, kNegInf)
                    .expect_at("shifted", 0, kAnyNan)
                    .expect_at("shifted", 1, kInf)
                    .expect_at("shifted", last + 2, kNegInf));
    // Only column 39 has a +0 bias; under round-to-nearest, zeros of opposite sign add to +0.
    v.push_back(Case(k, "-0 + -0 is -0, +0 + -0 is +0")
                    .fill("rows", kNegZero)
                    .fill("bias", kNegZero)
                    .at("bias", 39, kPosZero)
                    .expect_at("shifted", 0, kNegZero)
                    .expect_at("shifted", last + 38, kNegZero)
                    .expect_at("shifted", last + 39, kPosZero));
    v.push_back(Case(k, "3e38 + 3e38 overflows to +inf")
                    .fill("rows", kThreeE38)
                    .fill("bias", kThreeE38)
                    .expect_fill("shifted", kInf));
    // The rows stay +0, so a kernel that flushes subnormals would give +0 here instead of
    // 0x00000001.
    v.push_back(Case(k, "subnormal bias on +0 is kept")
                    .fill("bias", kMinSubnormal)
                    .expect_fill("shifted", kMinSubnormal));
    // The bias is left to the zeroing in `apply`. -2.5 + 0 is exact, so element 5 keeps its bits
    // while the -0 elements around it change sign.
    v.push_back(Case(k, "+0 bias turns -0 rows into +0")
                    .fill("rows", kNegZero)
                    .at("rows", 5, 0xC0200000)  // -2.5
                    .expect_at("shifted", 4, kPosZero)
                    .expect_at("shifted", 5, 0xC0200000)
                    .expect_at("shifted", last + 39, kPosZero));
  }
  return colsum_cases(v);
}

}  // namespace kp::cases
