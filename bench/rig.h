// The buffers that the benchmark hands a kernel, its touch bound, its peer
// and its alternative: ordinary finite values, each slot on a cache line of
// its own page offset, and the argument array, built once.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#include "bits/bits.h"
#include "catalog/catalog.h"
#include "host/host.h"
#include "kernelpack/slots.h"

namespace kp::bench {

// Slots that a training step feeds particular values, by their generated
// numbers (kernelpack/slots.h): Adam's settings at step 10, and the slots
// that never hold a negative value.
struct SlotValue {
  std::string_view kernel;
  std::size_t slot;
  float value;  // 0: any ordinary positive value
};
template <class Args>
inline constexpr std::string_view kernel_of = slots::kernel_of<Args>::name;
#define KP_BENCH_ADAM(K, k)                                                                       \
  {k, KP_##K##_BETA1, 0.9f}, {k, KP_##K##_BETA2, 0.999f},                                         \
      {k, KP_##K##_BETA1_POWER, 0.34867844f} /* 0.9^10 */,                                        \
      {k, KP_##K##_BETA2_POWER, 0.99004488f} /* 0.999^10 */, {k, KP_##K##_LEARNING_RATE, 0.001f}, \
      {k, KP_##K##_EPSILON, 1e-8f}, {                                                             \
    k, KP_##K##_MOMENT2, 0.0f                                                                     \
  }
inline constexpr SlotValue kSlotValues[] = {
    KP_BENCH_ADAM(MOMENTSTEP_40, kernel_of<kp_momentstep_40_args>),
    KP_BENCH_ADAM(MOMENTSTEP_1, kernel_of<kp_momentstep_1_args>),
    {kernel_of<kp_lnscore_1_args>, KP_LNSCORE_1_LOG_ARG, 0.0f},
};
#undef KP_BENCH_ADAM

// An ordinary finite value for slot `slot` of kernel k: what a training step
// feeds the kernel, so that no variant meets a NaN, an infinity or a
// subnormal.
inline std::uint32_t ordinary(const catalog::Kernel& k, std::size_t slot, std::mt19937& rng) {
  bool positive = false;
  for (const SlotValue& v : kSlotValues) {
    if (v.kernel != k.name || v.slot != slot) continue;
    if (v.value != 0.0f) return bits::bits_of(v.value);
    positive = true;
  }
  switch (k.slot(slot).type) {
    case catalog::Type::boolean: return rng() & 1u;
    case catalog::Type::i32:
      return static_cast<std::uint32_t>(static_cast<std::int32_t>(rng() % 2000) - 1000);
    case catalog::Type::f32:
    case catalog::Type::word: break;
  }
  std::uniform_real_distribution<float> u(0.5f, 2.0f);
  float x = u(rng);
  if (!positive && (rng() & 1u)) x = -x;
  return bits::bits_of(x);
}

// The buffers of one kernel and its argument array, built once. Each slot
// starts on a cache line (as a runtime's tensor allocator places it) at its
// own offset within its page, so that no two buffers start alike on the low
// 12 address bits (4K aliasing between loads and stores).
struct Rig {
  const catalog::Kernel* kernel;
  std::vector<host::Buffer> buffers;
  std::vector<void*> args;
  std::int64_t bytes = 0;     // bytes read plus bytes written per call
  std::int64_t elements = 0;  // elements written per call

  explicit Rig(const catalog::Kernel& k) : kernel(&k), args{nullptr} {
    std::mt19937 rng(12345);
    for (std::size_t n = 1; n <= k.arity(); ++n) {
      const catalog::Slot& s = k.slot(n);
      buffers.emplace_back(s.bytes(), host::Placement{host::Placement::Flush::start, 64 + 384 * (n - 1)});
      std::byte* data = buffers.back().data();
      for (std::size_t i = 0; i < s.count; ++i) {
        const std::uint32_t v = ordinary(k, n, rng);
        std::memcpy(data + i * s.element_size(), &v, s.element_size());
      }
      args.push_back(data);
      if (s.read()) bytes += static_cast<std::int64_t>(s.bytes());
      if (s.written()) {
        bytes += static_cast<std::int64_t>(s.bytes());
        elements += s.count;
      }
    }
  }
};

}  // namespace kp::bench
