/*
 * Builds cases for reductions whose results depend on the order of the steps: a fold of single
 * elements onto +0.0, a 40-element dot product and the peak of each 40-column matrix row. For the
 * last two, element i belongs to lane i % 4, each lane is accumulated in index order, and lanes 0
 * to 3 are then folded in order. Inputs are chosen so that another order, a wider precision or a
 * different treatment of NaNs and zeros changes the output bits. reduce_cases() collects the cases
 * of the three builders in one vector.
 */
#include "cases.h"
#include "bits/bits.h"

namespace kp::cases {

using namespace bits;

namespace {

constexpr std::uint32_t kL = kLowest;  // the row peak's start, -3.40282347e+38
constexpr std::uint32_t kNine = 0x41100000;
constexpr std::uint32_t kSeven = 0x40E00000;
constexpr std::uint32_t kTwo = 0x40000000;

// +0.0 + x for one element: what goes in and the bits that come out.
struct Unit {
  std::uint32_t in;
  std::uint32_t out;
};

// Where a signalling NaN goes in, out is in with the quiet bit 0x00400000 set, so 0x7FA12345 gives
// 0x7FE12345. The table's length matters to unitfold_cases, which lays it out twice in 40
// elements.
const Unit kUnits[] = {
    {kNegZero, kPosZero},                                      // -0 becomes +0
    {kPosZero, kPosZero},     {kSignalingNan, 0x7FC00001},     // quiet bit set, payload kept
    {0x7FA12345, 0x7FE12345},                                  // signalling NaN with a payload
    {0xFF800001, 0xFFC00001},                                  // negative signalling NaN
    {0x7FBFFFFF, 0x7FFFFFFF},                                  // widest signalling payload
    {kQuietNan, kQuietNan},                                    // quiet NaNs pass unchanged
    {0xFFC0BEEF, 0xFFC0BEEF}, {kMinSubnormal, kMinSubnormal},  // subnormals are not flushed
    {0x807FFFFF, 0x807FFFFF}, {kInf, kInf},
    {kNegInf, kNegInf},       {kMaxFloat, kMaxFloat},
    {kLowest, kLowest},       {kOne, kOne},
    {0x4B800001, 0x4B800001},  // 2^24 + 2
};

void unitfold_cases(std::vector<Case>& v) {
  for (const char* k : {"unitfold_128", "unitfold_40"}) {
    // The string_view makes == compare characters; on two const char* it would compare addresses.
    const std::size_t n = std::string_view(k) == "unitfold_128" ? 128 : 40;
    Case each(k, "each element alone: -0 to +0, signalling NaNs quieted, the rest unchanged");
    // The table twice, the second copy one lane further on.
    const std::size_t count = std::size(kUnits);
    // Entries are placed backwards from the last element. With 16 entries the copies cover offsets
    // 0 to 15 and 17 to 32 from the end, so in 40 elements the lowest index is 39 - 32 = 7. The
    // second copy reaches offset 2 * count, so more than 19 entries would wrap the unsigned index.
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t at : {i, count + 1 + i}) {
        each.at("values", n - 1 - at, kUnits[i].in).expect_at("sums", n - 1 - at, kUnits[i].out);
      }
    }
    v.push_back(std::move(each));
    // Copying the input instead of adding it to +0.0 would leave -0 here.
    v.push_back(Case(k, "all -0 give all +0").fill("values", kNegZero).expect_fill("sums", kPosZero));
    v.push_back(Case(k, "all signalling NaNs come out quiet")
                    .fill("values", 0xFF80BEEF)
                    .expect_fill("sums", 0xFFC0BEEF));
  }
  // unitfold_1 holds a single element, so each table entry becomes a case of its own.
  for (const Unit& u : kUnits) {
    v.push_back(Case("unitfold_1", "+0.0 + " + describe(u.in, catalog::Type::f32))
                    .at("values", 0, u.in)
                    .expect_at("sums", 0, u.out));
  }
}

void dot_cases(std::vector<Case>& v) {
  // Each product is -1 * +0 = -0, and the sum is +0 only because the lanes start from +0; starting
  // from the first product would give -0.
  v.push_back(Case("dot_40", "all products -0 give +0")
                  .fill("lhs", kNegOne)
                  .fill("rhs", kPosZero)
                  .expect_at("dot", 0, kPosZero));
  // 2^24 + 1 is a tie that rounds back to the even 2^24, three times over. Adding the ones
  // together first would give 2^24 + 4.
  v.push_back(Case("dot_40", "across lanes in order: 2^24, then three ones each lost")
                  .fill("lhs", kOne)
                  .at("rhs", 0, kTwoTo24)
                  .at("rhs", 1, kOne)
                  .at("rhs", 2, kOne)
                  .at("rhs", 3, kOne)
                  .expect_at("dot", 0, kTwoTo24));
  {
    // Indices 0, 4, up to 36 are all in lane 0, so nine ones are summed before 2^24 arrives.
    // Floats are 2 apart there, and the tie between +8 and +10 goes to the even 0x4B800004. With
    // 2^24 first, every one would be lost.
    Case c("dot_40", "within a lane in order: 9.0, then 2^24; 2^24 + 9 rounds to 2^24 + 8");
    c.fill("lhs", kOne);
    for (std::size_t i = 0; i <= 32; i += 4) c.at("rhs", i, kOne);
    c.at("rhs", 36, kTwoTo24).expect_at("dot", 0, 0x4B800004);
    v.push_back(std::move(c));
  }
  {
    // Lane 2 reaches 3 before the large value. 2^24 + 3 is a tie between +2 and +4, and +4 has the
    // even last bit.
    Case c("dot_40", "within a lane in order: 1, 1, 1, then 2^24; 2^24 + 3 rounds to 2^24 + 4");
    c.fill("lhs", kOne);
    c.at("rhs", 2, kOne).at("rhs", 6, kOne).at("rhs", 10, kOne).at("rhs", 14, kTwoTo24);
    c.expect_at("dot", 0, 0x4B800002);
    v.push_back(std::move(c));
  }
  // Indices 0, 4 and 8 share lane 0, where 3e38 + 3e38 is already +inf and the later -3e38 cannot
  // bring it back.
  v.push_back(Case("dot_40", "lane 0 overflows before the negative product arrives")
                  .at("lhs", 0, kThreeE38)
                  .at("lhs", 4, kThreeE38)
                  .at("lhs", 8, kNegThreeE38)
                  .fill("rhs", kOne)
                  .expect_at("dot", 0, kInf));
  // Each lane is finite by itself; the overflow comes from adding lane 1 to lane 0 before lane 2.
  v.push_back(Case("dot_40", "3e38 in lanes 0 and 1, -3e38 in lane 2: the fold overflows")
                  .at("lhs", 0, kThreeE38)
                  .at("lhs", 1, kThreeE38)
                  .at("lhs", 2, kNegThreeE38)
                  .fill("rhs", kOne)
                  .expect_at("dot", 0, kInf));
  // Folding lanes 0 and 2 together first would overflow, so this fixes the order from the other
  // side.
  v.push_back(Case("dot_40", "3e38, -3e38, 3e38 across lanes cancel first")
                  .at("lhs", 0, kThreeE38)
                  .at("lhs", 1, kNegThreeE38)
                  .at("lhs", 2, kThreeE38)
                  .fill("rhs", kOne)
                  .expect_at("dot", 0, kThreeE38));
  // Both products are in lane 0. A sum kept in double would come back to FLT_MAX.
  v.push_back(Case("dot_40", "products rounded before adding: FLT_MAX * 2 - FLT_MAX is inf")
                  .at("lhs", 0, kMaxFloat)
                  .at("rhs", 0, kTwo)
                  .at("lhs", 4, kLowest)
                  .at("rhs", 4, kOne)
                  .expect_at("dot", 0, kInf));
  // 2^-126 * 0.5 = 2^-127 is below the normal range, and flushing would turn it into +0.
  v.push_back(Case("dot_40", "a subnormal product is kept")
                  .at("lhs", 39, 0x00800000)  // FLT_MIN
                  .at("rhs", 39, 0x3F000000)  // 0.5
                  .expect_at("dot", 0, 0x00400000));
  v.push_back(Case("dot_40", "NaN in lhs")
                  .fill("lhs", kOne)
                  .fill("rhs", kOne)
                  .at("lhs", 21, 0x7FC00123)
                  .expect_at("dot", 0, kAnyNan));
  v.push_back(Case("dot_40", "signalling NaN in rhs")
                  .fill("lhs", kOne)
                  .at("rhs", 39, kSignalingNan)
                  .expect_at("dot", 0, kAnyNan));
  // rhs is left at +0, so index 5 multiplies inf by 0.
  v.push_back(Case("dot_40", "inf * 0 is NaN").at("lhs", 5, kInf).expect_at("dot", 0, kAnyNan));
  // 3 and 35 both leave remainder 3 modulo 4, so the infinities meet while lane 3 is accumulated;
  // in the next case they meet only in the fold.
  v.push_back(Case("dot_40", "+inf and -inf products in one lane")
                  .fill("rhs", kOne)
                  .at("lhs", 3, kInf)
                  .at("lhs", 35, kNegInf)
                  .expect_at("dot", 0, kAnyNan));
  v.push_back(Case("dot_40", "+inf and -inf products in different lanes")
                  .fill("rhs", kOne)
                  .at("lhs", 0, kInf)
                  .at("lhs", 38, kNegInf)
                  .expect_at("dot", 0, kAnyNan));
  v.push_back(Case("dot_40", "one infinite product among finite ones")
                  .fill("rhs", kOne)
                  .fill("lhs", kOne)
                  .at("lhs", 17, kNegInf)
                  .at("rhs", 17, kTwo)
                  .expect_at("dot", 0, kNegInf));
}

// One row of 40 for the row peak: the columns named, every other column
// `others`, and the peak that the step order gives.
struct Row {
  const char* what;
  // Written over `others`, so a column named here wins.
  std::vector<std::pair<std::size_t, std::uint32_t>> cols;
  std::uint32_t others;
  // Compared as exact bits, NaN payloads included, because the peak is selected and never
  // computed.
  std::uint32_t peak;
};

// Each peak follows from one step, peak = peak > x ? peak : x, starting at L. A comparison with
// NaN is false, so x is taken: a NaN replaces the peak and the next element replaces the NaN.
// Equal zeros also take the later one. The fold over the lanes applies the same step, so lane 3,
// and with it column 39, has the last word.
const Row kRows[] = {
    {"all -inf gives L, not -inf", {}, kNegInf, kL},
    {"L and -inf only give L", {{0, kL}, {17, kL}, {39, kL}}, kNegInf, kL},
    {"all L gives L", {}, kL, kL},
    {"all +inf gives +inf", {}, kInf, kInf},
    {"largest element wins", {{22, 0x40A00000 /* 5 */}, {23, kOne}}, 0xC0400000 /* -3 */, 0x40A00000},
    {"FLT_MAX at column 0", {{0, kMaxFloat}}, kOne, kMaxFloat},
    {"quiet NaN at column 39 is the result", {{39, 0x7FC12345}}, kOne, 0x7FC12345},
    {"signalling NaN at column 39 stays signalling", {{39, kSignalingNan}}, kOne, kSignalingNan},
    {"negative signalling NaN at column 39", {{39, 0xFFA0BEEF}}, kInf, 0xFFA0BEEF},
    {"all NaN gives the NaN of column 39", {{39, 0xFF812345}}, 0x7FC00001, 0xFF812345},
    {"NaN at column 5 discards the 9.0 of lane 1", {{1, kNine}, {5, kQuietNan}}, kOne, kOne},
    {"NaN at column 36 ends lane 0, the fold discards L and lane 0",
     {{0, kNine}, {36, kSignalingNan}},
     kOne,
     kOne},
    {"NaN at column 35 restarts lane 3 at column 39", {{3, kSeven}, {39, kTwo}}, kQuietNan, kTwo},
    {"-inf at column 39 after NaNs everywhere else", {{39, kNegInf}}, kQuietNan, kNegInf},
    {"NaN at column 38 among -inf gives L", {{38, kQuietNan}}, kNegInf, kL},
    {"NaN at column 37 ends lane 1, the fold goes on from lane 2", {{0, kNine}, {37, kQuietNan}}, kOne, kOne},
    {"all -0 but +0 at column 0 gives -0", {{0, kPosZero}}, kNegZero, kNegZero},
    {"all +0 but -0 at column 39 gives -0", {{39, kNegZero}}, kPosZero, kNegZero},
    {"all -0 but +0 at column 39 gives +0", {{39, kPosZero}}, kNegZero, kPosZero},
    {"+0 at column 3, -0 at column 38: lane 3 is folded after lane 2",
     {{3, kPosZero}, {38, kNegZero}},
     kNegOne,
     kPosZero},
    {"+0 at column 0, -0 at column 4: in one lane the later wins",
     {{0, kPosZero}, {4, kNegZero}},
     kNegOne,
     kNegZero},
};

// Each table row is written to matrix rows 0, 13 and 31, so the first, an inner and the last row
// must all give the same peak.
void rowpeak_cases(std::vector<Case>& v) {
  for (const Row& row : kRows) {
    Case c("rowpeak_32x40", row.what);
    for (std::size_t r : {0, 13, 31}) {
      // `others` must be written first, or it would erase the named columns.
      for (std::size_t col = 0; col < 40; ++col) c.at("matrix", 40 * r + col, row.others);
      for (auto [col, bits] : row.cols) c.at("matrix", 40 * r + col, bits);
      c.expect_at("row_max", r, row.peak);
    }
    // Row 1 is never written, so a peak carried over from row 0, such as the 5.0 of one case,
    // would show here.
    c.expect_at("row_max", 1, kPosZero);  // a row of +0
    v.push_back(std::move(c));
  }
}

}  // namespace

std::vector<Case> reduce_cases() {
  std::vector<Case> v;
  unitfold_cases(v);
  dot_cases(v);
  rowpeak_cases(v);
  return v;
}

}  // namespace kp::cases
