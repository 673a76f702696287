// Kernel against model: run both on the same inputs and compare every
// written element by the one rule of bits/accept.h (bit for bit; any NaN
// matches any NaN only where the catalog leaves the output's NaN open).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "bits/accept.h"
#include "bits/bits.h"
#include "host/frame.h"

namespace kp::checker {

using bits::Mismatch;
using bits::Rng;

// What the outputs hold before a call: the model's start from zeros, the
// kernel's from all ones, so that an output element the kernel leaves
// unwritten differs from the model's.
inline constexpr std::uint32_t kModelPrefill = 0x00000000u;
inline constexpr std::uint32_t kKernelPrefill = 0xFFFFFFFFu;

// The first written element where `actual` differs from `expected`.
std::optional<Mismatch> compare(const host::Frame& expected, const host::Frame& actual);

// Fills every read slot (inputs and in-place) with random_bits.
void fill_random(host::Frame& frame, Rng& rng, double special_rate = 0.2);

// Every output slot of `frame` filled with `bits`.
void prefill_outputs(host::Frame& frame, std::uint32_t bits);

// `frame` made ready for a call: the inputs and in-place buffers of
// `inputs`, every output filled with `prefill`.
void prepare(host::Frame& frame, const host::Frame& inputs, std::uint32_t prefill);

// The model's outputs for `inputs`, in `want` (prepared with kModelPrefill).
void run_model(kernel_entry model, const host::Frame& inputs, host::Frame& want);

// Runs kernel and model on copies of `inputs` (outputs prefilled with
// different garbage) and compares. The second form reuses the caller's
// frames of the kernel.
std::optional<Mismatch> differ(kernel_entry kernel, kernel_entry model, const host::Frame& inputs);
std::optional<Mismatch> differ(kernel_entry kernel, kernel_entry model, const host::Frame& inputs,
                               host::Frame& want, host::Frame& got);

// The inputs of a frame, one line per slot, eliding long runs.
std::string describe_inputs(const host::Frame& frame);

}  // namespace kp::checker
