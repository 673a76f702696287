// The period test's definition, fmodf(float(x), 20.0) == 0.0, against the
// exact remainder for every int32 x: float(x) is an integer, so the answer
// is int64(float(x)) % 20 == 0. This checks the platform's fmodf on every
// argument the definition can give it, apart from the kernel (which
// exhaustive_test.cpp compares with the definition). Its own label
// (`exhaustive`), like the other sweeps, spread over all hardware threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "all_threads.h"
#include "models/definitions.h"
#include "remembered_fmod.h"

namespace kp::test {
namespace {

struct Miss {
  std::uint64_t count = 0;
  std::int32_t x = 0;  // the lowest x that missed
  bool got = false;
};

TEST(ExhaustiveRemainder, period20_is_the_exact_remainder_for_every_int32) {
  constexpr std::int64_t kFirst = INT32_MIN, kEnd = std::int64_t{INT32_MAX} + 1;
  constexpr std::int64_t kChunk = std::int64_t{1} << 20;
  std::atomic<std::int64_t> next{kFirst};
  std::mutex mutex;
  Miss miss;

  auto work = [&] {
    Miss mine;
    for (std::int64_t begin; (begin = next.fetch_add(kChunk)) < kEnd;) {
      const std::int64_t end = std::min(kEnd, begin + kChunk);
      for (std::int64_t i = begin; i < end; ++i) {
        const auto x = static_cast<std::int32_t>(i);
        const bool got = models::def::period20<RememberedFmod>(x);
        const bool want = static_cast<std::int64_t>(static_cast<float>(x)) % 20 == 0;
        if (got != want && mine.count++ == 0) mine = {1, x, got};
      }
    }
    std::lock_guard lock(mutex);
    if (mine.count > 0 && (miss.count == 0 || mine.x < miss.x)) {
      miss = {miss.count + mine.count, mine.x, mine.got};
    } else {
      miss.count += mine.count;
    }
  };

  on_all_threads(work);
  EXPECT_EQ(miss.count, 0u) << "the lowest x that differs: " << miss.x << " (float "
                            << static_cast<float>(miss.x) << "): the definition gives " << miss.got
                            << ", the exact remainder " << !miss.got;
}

}  // namespace
}  // namespace kp::test
