#include "compare.h"

namespace kp::checker {

std::optional<Mismatch> compare(const host::Frame& expected, const host::Frame& actual) {
  const catalog::Kernel& k = expected.kernel();
  for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
    const catalog::Slot& s = k.slot(slot);
    if (!s.written()) continue;
    const bool open_nan = s.type == catalog::Type::f32 && s.nan == catalog::NanBits::open;
    for (std::size_t i = 0; i < s.count; ++i) {
      const std::uint32_t e = expected.get(slot, i);
      const std::uint32_t a = actual.get(slot, i);
      if (e == a || (open_nan && is_nan(e) && is_nan(a))) continue;
      return Mismatch{slot, i, e, a,
                      std::string(s.name) + "[" + std::to_string(i) + "]: expected " +
                          describe(e, s.type) + ", got " + describe(a, s.type)};
    }
  }
  return std::nullopt;
}

void fill_random(host::Frame& frame, Rng& rng, double special_rate) {
  const catalog::Kernel& k = frame.kernel();
  for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
    const catalog::Slot& s = k.slot(slot);
    if (!s.read()) continue;
    for (std::size_t i = 0; i < s.count; ++i) frame.set(slot, i, random_bits(s.type, rng, special_rate));
  }
}

std::optional<Mismatch> differ(kernel_entry kernel, kernel_entry model, const host::Frame& inputs) {
  const catalog::Kernel& k = inputs.kernel();
  host::Frame want(k), got(k);
  want.copy_inputs_from(inputs);
  got.copy_inputs_from(inputs);
  for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
    if (k.slot(slot).role != catalog::Role::output) continue;
    want.fill(slot, 0x00000000u);
    got.fill(slot, 0xFFFFFFFFu);
  }
  model(want.args().data());
  kernel(got.args().data());
  return compare(want, got);
}

std::string describe_inputs(const host::Frame& frame) {
  const catalog::Kernel& k = frame.kernel();
  std::string out;
  for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
    const catalog::Slot& s = k.slot(slot);
    if (!s.read()) continue;
    out += "  " + std::string(s.name) + " =";
    std::size_t shown = 0;
    for (std::size_t i = 0; i < s.count; ++i) {
      // Print the first 8 elements and any that differ from their neighbour.
      if (i < 8 || frame.get(slot, i) != frame.get(slot, i - 1)) {
        if (shown++ >= 24) {
          out += " ...";
          break;
        }
        out += " [" + std::to_string(i) + "]" + describe(frame.get(slot, i), s.type);
      }
    }
    out += "\n";
  }
  return out;
}

}  // namespace kp::checker
