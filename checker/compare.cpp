/*
 * Judges a kernel by running it and a model on equal inputs in separate frames, then comparing the
 * written slots element by element. Each frame is prepared just before its call, since a call
 * overwrites outputs and in-place buffers. Helpers fill frames with random inputs and print the
 * inputs for a report.
 */
#include "compare.h"

namespace kp::checker {

std::optional<Mismatch> compare(const host::Frame& expected, const host::Frame& actual) {
  const catalog::Kernel& k = expected.kernel();
  // Slots are numbered from 1 to arity inclusive.
  for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
    if (!k.slot(slot).written()) continue;
    for (std::size_t i = 0; i < k.slot(slot).count; ++i) {
      if (auto m = bits::compare(k, slot, i, expected.get(slot, i), actual.get(slot, i))) return m;
    }
  }
  return std::nullopt;
}

void fill_random(host::Frame& frame, Rng& rng, double special_rate) {
  const catalog::Kernel& k = frame.kernel();
  for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
    const catalog::Slot& s = k.slot(slot);
    if (!s.read()) continue;
    for (std::size_t i = 0; i < s.count; ++i) {
      frame.set(slot, i, bits::random_bits(s.type, rng, special_rate));
    }
  }
}

void prefill_outputs(host::Frame& frame, std::uint32_t bits) {
  const catalog::Kernel& k = frame.kernel();
  for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
    // In-place slots are skipped because they already hold input the call must read.
    if (k.slot(slot).role == catalog::Role::output) frame.fill(slot, bits);
  }
}

void prepare(host::Frame& frame, const host::Frame& inputs, std::uint32_t prefill) {
  frame.copy_inputs_from(inputs);
  prefill_outputs(frame, prefill);
}

void run_model(kernel_entry model, const host::Frame& inputs, host::Frame& want) {
  prepare(want, inputs, kModelPrefill);
  model(want.args().data());
}

std::optional<Mismatch> differ(kernel_entry kernel, kernel_entry model, const host::Frame& inputs,
                               host::Frame& want, host::Frame& got) {
  run_model(model, inputs, want);
  // The inputs are copied afresh here, so in-place results the model left in its own frame cannot
  // reach the kernel.
  prepare(got, inputs, kKernelPrefill);
  kernel(got.args().data());
  return compare(want, got);
}

std::optional<Mismatch> differ(kernel_entry kernel, kernel_entry model, const host::Frame& inputs) {
  host::Frame want(inputs.kernel()), got(inputs.kernel());
  return differ(kernel, model, inputs, want, got);
}

std::string describe_inputs(const host::Frame& frame) {
  const catalog::Kernel& k = frame.kernel();
  std::string out;
  for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
    const catalog::Slot& s = k.slot(slot);
    if (!s.read()) continue;
    out += "  " + std::string(s.name) + " =";
    // Counts printed elements, not indices. With 100 equal elements, 0 to 7 are printed and the
    // rest skipped; with 100 elements that each differ from the one before, 0 to 23 are printed
    // and the 25th becomes " ...".
    std::size_t shown = 0;
    for (std::size_t i = 0; i < s.count; ++i) {
      // Print the first 8 elements and any that differ from their neighbour.
      if (i < 8 || frame.get(slot, i) != frame.get(slot, i - 1)) {
        if (shown++ >= 24) {
          out += " ...";
          break;
        }
        out += " [" + std::to_string(i) + "]" + bits::describe(frame.get(slot, i), s.type);
      }
    }
    out += "\n";
  }
  return out;
}

}  // namespace kp::checker
