// The copies beyond the model comparison: every word arrives unchanged with
// the buffers against either guard page, and the bytes past the element
// count are left alone.
#include <gtest/gtest.h>

#include "kernelpack/slots.h"
#include "support.h"

namespace kp::test {
namespace {

class CopyTest : public testing::TestWithParam<std::string> {};

// The three copies have the same two slots.
static_assert(KP_COPY_144_SRC == KP_COPY_32_SRC && KP_COPY_32_SRC == KP_COPY_1_SRC);
static_assert(KP_COPY_144_DST == KP_COPY_32_DST && KP_COPY_32_DST == KP_COPY_1_DST);
constexpr std::size_t kSrc = KP_COPY_144_SRC, kDst = KP_COPY_144_DST;

TEST_P(CopyTest, WordsArriveUnchangedAndNothingPastTheEndIsTouched) {
  const catalog::Kernel& k = kernel(GetParam());
  const kernel_entry run = entry(k.name);
  ASSERT_NE(run, nullptr);
  const std::size_t count = k.slot(kSrc).count;
  bits::Rng rng(0x636F7079u);
  // Flush::start puts the first byte of each buffer on its page start (a
  // read before it faults); Flush::end puts the last byte against the
  // following guard page (a read past it faults).
  for (host::Placement placement :
       {host::Placement{host::Placement::Flush::start, 0}, host::Placement{host::Placement::Flush::end, 0}}) {
    for (int trial = 0; trial < 20; ++trial) {
      host::Frame f(k, placement);
      for (std::size_t i = 0; i < count; ++i) {
        f.set(kSrc, i, bits::random_bits(catalog::Type::word, rng, 0.5));
        f.set(kDst, i, ~f.get(kSrc, i));
      }
      ASSERT_EQ(f.call(run), 0);
      for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(f.get(kDst, i), f.get(kSrc, i)) << "dst[" << i << "]";
      }
    }
  }
  // With 16 bytes more in each buffer, those bytes keep their contents.
  host::Frame f(k, {}, 16);
  for (std::size_t slot : {kSrc, kDst}) {
    for (std::uint32_t& w : f.buffer(slot).as<std::uint32_t>()) w = 0xA5A5A5A5u;
  }
  for (std::size_t i = 0; i < count; ++i) f.set(kSrc, i, static_cast<std::uint32_t>(i) | 0x7F800000u);
  ASSERT_EQ(f.call(run), 0);
  const auto dst = f.buffer(kDst).as<std::uint32_t>();
  ASSERT_EQ(dst.size(), count + 4);
  for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(dst[i], static_cast<std::uint32_t>(i) | 0x7F800000u);
  for (std::size_t i = count; i < dst.size(); ++i) EXPECT_EQ(dst[i], 0xA5A5A5A5u) << "byte past the end";
}

INSTANTIATE_TEST_SUITE_P(Move, CopyTest, testing::Values("copy_144", "copy_32", "copy_1"), param_name);

}  // namespace
}  // namespace kp::test
