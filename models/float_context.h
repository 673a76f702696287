// The float context of the definitions (models/definitions.h): plain float32
// and int32 arithmetic on the argument array, as the reference models run.
#pragma once

#include <math.h>

#include <cstdint>

#include "kernelpack/platform.hpp"
#include "scalar_ops.h"

namespace kp::models {

struct FloatContext {
  using F = float;
  using I = std::int32_t;
  using W = std::uint32_t;
  using B = std::uint8_t;
  using P = bool;

  void* const* args;

  F f(int k, int i) const { return arg<float>(args, k, i); }
  I i(int k, int i) const { return arg<std::int32_t>(args, k, i); }
  W w(int k, int i) const { return arg<std::uint32_t>(args, k, i); }
  B b(int k, int i) const { return arg<std::uint8_t>(args, k, i); }
  void put_f(int k, int i, F v) const { put(args, k, i, v); }
  void put_i(int k, int i, I v) const { put(args, k, i, v); }
  void put_w(int k, int i, W v) const { put(args, k, i, v); }
  void put_b(int k, int i, P v) const { put<std::uint8_t>(args, k, i, v ? 1 : 0); }

  static F k(std::uint32_t bits) { return f32(bits); }
  static I ki(std::int32_t v) { return v; }
  static F sqrt(F x) { return ::sqrtf(x); }
  static F exp(F x) { return ::expf(x); }
  static F log(F x) { return ::logf(x); }
  static F fmod(F x, F y) { return ::fmodf(x, y); }
  // The chosen operand's bits, unchanged (a signalling NaN stays one).
  static F select(P p, F a, F b) { return f32(p ? bits(a) : bits(b)); }
  static W select(P p, W a, W b) { return p ? a : b; }
  // int32 to float32: the nearest float, ties to even.
  static F to_float(I x) { return static_cast<float>(x); }
  // float32 to int32: truncation toward zero for -2^31 <= v < 2^31; NaN,
  // both infinities and everything outside give the platform's bad
  // conversion, -2^31.
  static I to_int(F v) {
    if (v >= f32(platform::kConversionLowBits) && v < f32(platform::kConversionEndBits)) {
      return static_cast<std::int32_t>(v);
    }
    return platform::kBadConversion;
  }
  static I inc(I x) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(x) + 1u); }
  static P is_zero(B x) { return x == 0; }
};

}  // namespace kp::models
