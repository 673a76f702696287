// The one-element steps of the scalar kernels on float, from the one
// definition in models/definitions.h, for tests that sweep every input.
#pragma once

#include <cstdint>

#include "definitions.h"
#include "float_context.h"

namespace kp::models::steps {

using Float = FloatContext;

inline float int_to_float(std::int32_t x) { return Float::to_float(x); }
inline std::int32_t float_to_int(float v) { return Float::to_int(v); }
inline float decay(float x) { return def::decay<Float>(x); }
inline float scale(float x) { return def::scale<Float>(x); }
inline float incf(float x) { return def::incf<Float>(x); }
inline float plus(float a, float b) { return def::plus<Float>(a, b); }
inline float zerominus(float x) { return def::zerominus<Float>(x); }
inline std::int32_t inci(std::int32_t x) { return Float::inc(x); }
inline bool period20(std::int32_t x) { return def::period20<Float>(x); }
inline bool pick_less(float a, float b) { return def::pick_less<Float>(a, b); }
inline bool below3(float x) { return def::below3<Float>(x); }
inline bool invert(std::uint8_t x) { return Float::is_zero(x); }

}  // namespace kp::models::steps
