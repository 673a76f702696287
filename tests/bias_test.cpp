// Properties of the bias kernels beyond the model comparison.
#include <gtest/gtest.h>

#include "bits/accept.h"
#include "kernelpack/slots.h"
#include "support.h"

namespace kp::test {
namespace {

TEST(Rowshift, OneRowEqualsFirstRowOfBatch) {
  const catalog::Kernel& batch = kernel("rowshift_32x40");
  const catalog::Kernel& one = kernel("rowshift_1x40");
  bits::Rng rng(7);
  for (int trial = 0; trial < 50; ++trial) {
    host::Frame b(batch), o(one);
    checker::fill_random(b, rng, 0.3);
    // Elements 0 to 39 of the batch's rows are its first row, and both kernels get the same 40
    // bias values, so the two calls add identical operands.
    for (std::size_t i = 0; i < 40; ++i) {
      o.set(KP_ROWSHIFT_1X40_ROWS, i, b.get(KP_ROWSHIFT_32X40_ROWS, i));
      o.set(KP_ROWSHIFT_1X40_BIAS, i, b.get(KP_ROWSHIFT_32X40_BIAS, i));
    }
    ASSERT_EQ(b.call(entry("rowshift_32x40")), 0);
    ASSERT_EQ(o.call(entry("rowshift_1x40")), 0);
    // The sum's NaN bits are open (either operand's payload may win).
    const catalog::Slot& shifted = one.slot(KP_ROWSHIFT_1X40_SHIFTED);
    // Outputs of the batch's other 31 rows have no counterpart in the single-row frame and are not
    // compared.
    for (std::size_t i = 0; i < 40; ++i) {
      const std::uint32_t single = o.get(KP_ROWSHIFT_1X40_SHIFTED, i);
      const std::uint32_t first = b.get(KP_ROWSHIFT_32X40_SHIFTED, i);
      // The batch's value is the expected one. Results other than NaNs must match bit for bit, so
      // -0.0 for +0.0 fails, while 0xFFC12345 for 0x7FC00000 passes.
      ASSERT_TRUE(bits::accepts(shifted, first, single))
          << "column " << i << ": " << bits::describe(single, shifted.type) << " against "
          << bits::describe(first, shifted.type);
    }
  }
}

}  // namespace
}  // namespace kp::test
