// Kernel against model: run both on the same inputs and compare every
// written element bit for bit (any NaN matches any NaN only where the
// catalog leaves the output's NaN open).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "bits.h"
#include "host/host.h"

namespace kp::checker {

struct Mismatch {
  std::size_t slot;
  std::size_t index;
  std::uint32_t expected;
  std::uint32_t actual;
  std::string text;  // "bias_grad[3]: expected ..., got ..."
};

// The first written element where `actual` differs from `expected`.
std::optional<Mismatch> compare(const host::Frame& expected, const host::Frame& actual);

// Fills every read slot (inputs and in-place) with random_bits.
void fill_random(host::Frame& frame, Rng& rng, double special_rate = 0.2);

// Runs kernel and model on copies of `inputs` (outputs prefilled with
// different garbage) and compares.
std::optional<Mismatch> differ(kernel_entry kernel, kernel_entry model, const host::Frame& inputs);

// The inputs of a frame, one line per slot, eliding long runs.
std::string describe_inputs(const host::Frame& frame);

}  // namespace kp::checker
