// The buffers that the benchmark hands a kernel, its touch bound, its peer
// and its alternative: ordinary finite values, each slot on a cache line of
// its own page offset, and the argument array, built once.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "host/host.h"

namespace kp::bench {

// An ordinary finite value for a slot: what a training step feeds the
// kernel, so that no variant meets a NaN, an infinity or a subnormal.
inline std::uint32_t ordinary(const catalog::Slot& s, std::mt19937& rng) {
  auto bits = [](float x) { std::uint32_t b; std::memcpy(&b, &x, 4); return b; };
  const std::string_view n = s.name;
  if (n == "beta1") return bits(0.9f);
  if (n == "beta2") return bits(0.999f);
  if (n == "beta1_power") return bits(0.34867844f);  // 0.9^10
  if (n == "beta2_power") return bits(0.99004488f);  // 0.999^10
  if (n == "learning_rate") return bits(0.001f);
  if (n == "epsilon") return bits(1e-8f);
  switch (s.type) {
    case catalog::Type::boolean: return rng() & 1u;
    case catalog::Type::i32: return static_cast<std::uint32_t>(static_cast<std::int32_t>(rng() % 2000) - 1000);
    case catalog::Type::f32:
    case catalog::Type::word: break;
  }
  std::uniform_real_distribution<float> u(0.5f, 2.0f);
  float x = u(rng);
  if (n != "moment2" && n != "log_arg" && (rng() & 1u)) x = -x;
  return bits(x);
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
        const std::uint32_t v = ordinary(s, rng);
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
