// Scalar helpers for the reference models: bit casts and argument access.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace kp::models {

inline float f32(std::uint32_t bits) { return std::bit_cast<float>(bits); }
inline std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// Element i of slot k, read and written through memcpy (any alignment).
template <class T>
T arg(void* const* args, int k, int i = 0) {
  T v;
  std::memcpy(&v, static_cast<const char*>(args[k]) + sizeof(T) * i, sizeof(T));
  return v;
}
template <class T>
void put(void* const* args, int k, int i, T v) {
  std::memcpy(static_cast<char*>(args[k]) + sizeof(T) * i, &v, sizeof(T));
}

}  // namespace kp::models
