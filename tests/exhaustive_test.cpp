// Every input of every one-input kernel: all 2^32 bit patterns of a 32-bit
// input (all 256 bytes of a bool input), kernel against its definition, bit
// for bit. The kernels are the catalog's with one one-element input and
// one-element outputs, each a test of its own (AllInputs/Exhaustive.Sweep/K).
// The inputs are spread over all hardware threads; each thread calls the
// entry with one fixed argument array pointing at its own guarded buffers.
// Minutes of CPU: its own binary and ctest label (`exhaustive`), run
// natively only.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "all_threads.h"
#include "models/definitions.h"
#include "remembered_fmod.h"
#include "support.h"

namespace kp::test {
namespace {

// The expected output words (a bool as its byte) of one input, in slot order
// of the kernel's outputs.
struct Want {
  std::uint32_t word[2];
};

struct OutputSlot {
  std::byte* data;
  std::size_t size;           // 1 or 4
  const catalog::Slot* slot;  // judged by its NaN rule
};

// One element of 4 bytes, or one bool byte, with constant-size copies.
inline void put(std::byte* p, std::size_t size, std::uint32_t v) {
  if (size == 4) {
    std::memcpy(p, &v, 4);
  } else {
    *p = static_cast<std::byte>(v);
  }
}
inline std::uint32_t get(const std::byte* p, std::size_t size) {
  std::uint32_t v = 0;
  if (size == 4) {
    std::memcpy(&v, p, 4);
  } else {
    v = static_cast<std::uint32_t>(*p);
  }
  return v;
}

struct Miss {
  std::uint64_t count = 0;
  std::uint32_t input = 0;  // the lowest input that missed
  std::size_t output = 0;
  std::uint32_t want = 0, got = 0;
};

// One thread's misses joined to all threads': the counts added, the lowest
// input kept.
void merge(Miss& all, const Miss& mine) {
  if (mine.count > 0 && (all.count == 0 || mine.input < all.input)) {
    all = {all.count + mine.count, mine.input, mine.output, mine.want, mine.got};
  } else {
    all.count += mine.count;
  }
}

// The failure: how many inputs differ, and the lowest of them.
void report(const catalog::Kernel& k, std::uint64_t total, const Miss& miss) {
  const catalog::Slot& in_slot = k.slot(1);
  const catalog::Slot& out_slot = k.slot(2 + miss.output);
  ADD_FAILURE() << k.name << ": " << miss.count << " of " << total << " inputs differ; the lowest, "
                << in_slot.name << " = " << bits::describe(miss.input, in_slot.type) << ", gives "
                << out_slot.name << " = " << bits::describe(miss.got, out_slot.type) << ", expected "
                << bits::describe(miss.want, out_slot.type);
}

// Runs inputs [0, total) through the kernel and `expect`, which maps an
// input to a Want. Expect is called on many threads at once.
template <class Expect>
void sweep(std::string_view name, std::uint64_t total, Expect expect) {
  const catalog::Kernel& k = kernel(name);
  const kernel_entry run = entry(name);
  ASSERT_NE(run, nullptr);
  // A one-input kernel: its input first, then one or two outputs.
  constexpr std::size_t kInput = 1;
  ASSERT_TRUE(k.slot(kInput).read());
  ASSERT_TRUE(k.arity() == 2 || k.arity() == 3);
  const std::size_t in_size = k.slot(kInput).element_size();

  constexpr std::uint64_t kChunk = std::uint64_t{1} << 20;
  const Span span = shard_of(total);
  std::atomic<std::uint64_t> next{span.begin};
  std::mutex mutex;
  Miss miss;

  auto work = [&] {
    host::Frame frame(k);
    const std::vector<void*> args = frame.args();
    std::byte* in = frame.data(kInput);
    OutputSlot outs[2];
    const std::size_t out_count = k.arity() - 1;
    for (std::size_t o = 0; o < out_count; ++o) {
      const catalog::Slot& slot = k.slot(kInput + 1 + o);
      outs[o] = {frame.data(kInput + 1 + o), slot.element_size(), &slot};
    }
    Miss mine;
    for (std::uint64_t begin; (begin = next.fetch_add(kChunk)) < span.end;) {
      const std::uint64_t end = std::min(span.end, begin + kChunk);
      for (std::uint64_t i = begin; i < end; ++i) {
        const auto x = static_cast<std::uint32_t>(i);
        put(in, in_size, x);
        const Want want = expect(x);
        // Each output starts as the complement of its expected value, so an
        // output that the kernel fails to write never matches.
        for (std::size_t o = 0; o < out_count; ++o) put(outs[o].data, outs[o].size, ~want.word[o]);
        run(args.data());
        for (std::size_t o = 0; o < out_count; ++o) {
          const std::uint32_t got = get(outs[o].data, outs[o].size);
          const std::uint32_t w = want.word[o];
          if (bits::accepts(*outs[o].slot, w, got)) continue;
          if (mine.count++ == 0) mine = {1, x, o, w, got};
        }
      }
    }
    std::lock_guard lock(mutex);
    merge(miss, mine);
  };

  on_all_threads(work);

  if (miss.count > 0) report(k, total, miss);
}

// Whether a kernel is swept: one read slot, of one element, and one or two
// written slots of one element each.
bool one_input(const catalog::Kernel& k) {
  if (k.arity() < 2 || k.arity() > 3 || !k.slot(1).read() || k.slot(1).count != 1) return false;
  for (std::size_t n = 2; n <= k.arity(); ++n) {
    if (k.slot(n).role != catalog::Role::output || k.slot(n).count != 1) return false;
  }
  return true;
}

std::vector<std::string> one_input_kernels() {
  std::vector<std::string> names;
  for (const catalog::Kernel& k : catalog::kernels()) {
    if (one_input(k)) names.emplace_back(k.name);
  }
  return names;
}

// The definition of a kernel run on float, with fmodf remembered (the
// period test calls it for every x, and consecutive x share arguments).
using Definition = void (*)(RememberedFmod&);
Definition definition(std::string_view name) {
  for (const auto& d : models::def::kDefinitions<RememberedFmod>) {
    if (d.kernel == name) return d.run;
  }
  return nullptr;
}

class Exhaustive : public testing::TestWithParam<std::string> {};

TEST_P(Exhaustive, Sweep) {
  const std::string& name = GetParam();
  if (library(name) == nullptr) GTEST_SKIP() << name << " is not built";
  const Definition run = definition(name);
  ASSERT_NE(run, nullptr) << name << " has no definition";
  const catalog::Kernel& k = kernel(name);
  const std::size_t outputs = k.arity() - 1;
  const std::uint64_t total = k.slot(1).element_size() == 1 ? 256 : std::uint64_t{1} << 32;
  sweep(name, total, [run, outputs](std::uint32_t x) {
    // The definition's own buffers, one set per thread: a word each, the
    // input in the low bytes (a bool is its first byte).
    thread_local std::uint32_t in, out[2];
    thread_local void* const args[] = {nullptr, &in, &out[0], &out[1]};
    in = x;
    out[0] = out[1] = 0;
    RememberedFmod c{args};
    run(c);
    Want want{{out[0], outputs == 2 ? out[1] : 0}};
    return want;
  });
}

// The shards of a sweep (KERNELPACK_TEST_SHARD=i/n) cover every input once:
// each begins where the one before ends, the first at 0, the last at the end.
TEST(Shards, CoverEveryInputOnce) {
  for (const std::uint64_t total : {std::uint64_t{256}, std::uint64_t{1} << 32, std::uint64_t{7}}) {
    for (const unsigned n : {1u, 2u, 3u, 8u, 13u, 1024u}) {
      std::uint64_t at = 0;
      for (unsigned i = 0; i < n; ++i) {
        ::setenv("KERNELPACK_TEST_SHARD", (std::to_string(i) + "/" + std::to_string(n)).c_str(), 1);
        const Span span = shard_of(total);
        EXPECT_EQ(span.begin, at) << i << "/" << n << " of " << total;
        EXPECT_LE(span.begin, span.end);
        at = span.end;
      }
      EXPECT_EQ(at, total) << n << " shards of " << total;
    }
  }
  ::unsetenv("KERNELPACK_TEST_SHARD");
  EXPECT_EQ(shard_of(256).end, 256u);
}

INSTANTIATE_TEST_SUITE_P(AllInputs, Exhaustive, testing::ValuesIn(one_input_kernels()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace kp::test
