// Every input of every one-input kernel: all 2^32 bit patterns of a 32-bit
// input (all 256 bytes of a bool input), kernel against the reference
// arithmetic, bit for bit. The inputs are spread over all hardware threads;
// each thread calls the entry with one fixed argument array pointing at its
// own guarded buffers. Minutes of CPU: its own binary and ctest label
// (`exhaustive`), run natively only.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "all_threads.h"
#include "models/definitions.h"
#include "models/steps.h"
#include "remembered_fmod.h"
#include "support.h"

namespace kp::test {
namespace {

namespace steps = models::steps;
using models::bits;
using models::f32;

// The expected output words (a bool as its byte) of one input, in slot order
// of the kernel's outputs.
struct Want {
  std::uint32_t word[2];
};

struct OutputSlot {
  std::byte* data;
  std::size_t size;  // 1 or 4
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
  std::atomic<std::uint64_t> next{0};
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
    for (std::uint64_t begin; (begin = next.fetch_add(kChunk)) < total;) {
      const std::uint64_t end = std::min(total, begin + kChunk);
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
    if (mine.count > 0 && (miss.count == 0 || mine.input < miss.input)) {
      miss = {miss.count + mine.count, mine.input, mine.output, mine.want, mine.got};
    } else {
      miss.count += mine.count;
    }
  };

  on_all_threads(work);

  if (miss.count > 0) {
    const catalog::Slot& in_slot = k.slot(kInput);
    const catalog::Slot& out_slot = k.slot(kInput + 1 + miss.output);
    ADD_FAILURE() << name << ": " << miss.count << " of " << total << " inputs differ; the lowest, "
                  << in_slot.name << " = " << bits::describe(miss.input, in_slot.type) << ", gives "
                  << out_slot.name << " = " << bits::describe(miss.got, out_slot.type)
                  << ", expected " << bits::describe(miss.want, out_slot.type);
  }
}

constexpr std::uint64_t kAllWords = std::uint64_t{1} << 32;
constexpr std::uint64_t kAllBytes = 256;

// y = F(x) for float32 -> float32 steps.
template <float (*F)(float)>
Want float_step(std::uint32_t x) {
  return {{bits(F(f32(x))), 0}};
}

std::int32_t as_int(std::uint32_t x) { return static_cast<std::int32_t>(x); }
std::uint32_t as_word(std::int32_t x) { return static_cast<std::uint32_t>(x); }

TEST(Exhaustive, copy_1) {
  sweep("copy_1", kAllWords, [](std::uint32_t x) { return Want{{x, 0}}; });
}

TEST(Exhaustive, decay_1) { sweep("decay_1", kAllWords, float_step<steps::decay>); }
TEST(Exhaustive, scale_1) { sweep("scale_1", kAllWords, float_step<steps::scale>); }
TEST(Exhaustive, incf_1) { sweep("incf_1", kAllWords, float_step<steps::incf>); }
TEST(Exhaustive, zerominus_1) { sweep("zerominus_1", kAllWords, float_step<steps::zerominus>); }

TEST(Exhaustive, inci_1) {
  sweep("inci_1", kAllWords, [](std::uint32_t x) { return Want{{as_word(steps::inci(as_int(x))), 0}}; });
}

TEST(Exhaustive, period20_1) {
  sweep("period20_1", kAllWords,
        [](std::uint32_t x) {
          return Want{{models::def::period20<RememberedFmod>(as_int(x)) ? 1u : 0u, 0}};
        });
}

TEST(Exhaustive, roundtrip_1) {
  sweep("roundtrip_1", kAllWords, [](std::uint32_t x) {
    const float f = steps::int_to_float(as_int(x));
    return Want{{bits(f), as_word(steps::float_to_int(f))}};
  });
}

TEST(Exhaustive, below3_1) {
  sweep("below3_1", kAllWords, [](std::uint32_t x) { return Want{{steps::below3(f32(x)) ? 1u : 0u, 0}}; });
}

TEST(Exhaustive, itof_1) {
  sweep("itof_1", kAllWords, [](std::uint32_t x) { return Want{{bits(steps::int_to_float(as_int(x))), 0}}; });
}

TEST(Exhaustive, ftoi_1) {
  sweep("ftoi_1", kAllWords, [](std::uint32_t x) { return Want{{as_word(steps::float_to_int(f32(x))), 0}}; });
}

TEST(Exhaustive, invert_1) {
  sweep("invert_1", kAllBytes, [](std::uint32_t x) {
    return Want{{steps::invert(static_cast<std::uint8_t>(x)) ? 1u : 0u, 0}};
  });
}

// unitfold_1 belongs to the reduction group; its registered model is called
// through the argument array, with buffers of the calling thread.
TEST(Exhaustive, unitfold_1) {
  if (library("unitfold_1") == nullptr) GTEST_SKIP() << "unitfold_1 is not built";
  const kernel_entry model = models::find("unitfold_1");
  if (model == nullptr) GTEST_SKIP() << "unitfold_1 has no reference model";
  sweep("unitfold_1", kAllWords, [model](std::uint32_t x) {
    thread_local std::uint32_t in, out;
    thread_local void* const args[] = {nullptr, &in, &out};
    in = x;
    model(args);
    return Want{{out, 0}};
  });
}

}  // namespace
}  // namespace kp::test
