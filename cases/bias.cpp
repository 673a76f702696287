#include "cases.h"
#include "checker/bits.h"

namespace kp::cases {

using namespace checker;

std::vector<Case> bias_cases() {
  std::vector<Case> v;
  for (const char* k : {"rowshift_32x40", "rowshift_1x40"}) {
    const std::size_t rows = std::string_view(k) == "rowshift_32x40" ? 32 : 1;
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
    v.push_back(Case(k, "subnormal bias on +0 is kept")
                    .fill("bias", kMinSubnormal)
                    .expect_fill("shifted", kMinSubnormal));
    v.push_back(Case(k, "+0 bias turns -0 rows into +0")
                    .fill("rows", kNegZero)
                    .at("rows", 5, 0xC0200000)  // -2.5
                    .expect_at("shifted", 4, kPosZero)
                    .expect_at("shifted", 5, 0xC0200000)
                    .expect_at("shifted", last + 39, kPosZero));
  }
  return v;
}

}  // namespace kp::cases
