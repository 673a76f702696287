// The reference models' float context with fmodf remembered, for the
// all-inputs sweeps of the period test.
#pragma once

#include <cstdint>

#include "models/float_context.h"

namespace kp::test {

// The reference models' context, with fmodf remembered for the last
// argument pair of the calling thread. Consecutive x above 2^24 round to
// the same float (up to 128 of them in a row), so this calls fmodf once
// for each of the ~1.5e8 distinct arguments instead of 2^32 times; fmodf
// being a function of its arguments, every x still gets fmodf's own answer.
struct RememberedFmod : models::FloatContext {
  static F fmod(F x, F y) {
    thread_local bool filled = false;
    thread_local std::uint32_t last_x, last_y;
    thread_local F last;
    if (!filled || models::bits(x) != last_x || models::bits(y) != last_y) {
      last = FloatContext::fmod(x, y);
      last_x = models::bits(x);
      last_y = models::bits(y);
      filled = true;
    }
    return last;
  }
};

}  // namespace kp::test
