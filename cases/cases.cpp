#include "cases.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "checker/bits.h"

namespace kp::cases {
namespace {

std::size_t slot_of(const catalog::Kernel& k, std::string_view name) {
  const std::size_t slot = k.find_slot(name);
  if (slot == 0) {
    std::fprintf(stderr, "case table: %.*s has no slot %.*s\n", int(k.name.size()),
                 k.name.data(), int(name.size()), name.data());
    std::abort();
  }
  return slot;
}

bool matches(std::uint32_t expected, std::uint32_t actual, const catalog::Slot& slot) {
  if (expected == kAnyNan && slot.type != catalog::Type::boolean) return checker::is_nan(actual);
  return expected == actual;
}

}  // namespace

Case::Case(std::string_view kernel_name, std::string description)
    : kernel(catalog::find(kernel_name)), what(std::move(description)) {
  if (kernel == nullptr) {
    std::fprintf(stderr, "case table: no kernel %.*s\n", int(kernel_name.size()),
                 kernel_name.data());
    std::abort();
  }
}

Case& Case::fill(std::string_view slot, std::uint32_t bits) {
  fills.push_back({slot_of(*kernel, slot), bits});
  return *this;
}
Case& Case::at(std::string_view slot, std::size_t index, std::uint32_t bits) {
  elements.push_back({slot_of(*kernel, slot), index, bits});
  return *this;
}
Case& Case::expect_fill(std::string_view slot, std::uint32_t bits) {
  expect_all.push_back({slot_of(*kernel, slot), bits});
  return *this;
}
Case& Case::expect_at(std::string_view slot, std::size_t index, std::uint32_t bits) {
  expect.push_back({slot_of(*kernel, slot), index, bits});
  return *this;
}

void Case::apply(host::Frame& frame) const {
  for (std::size_t k = 1; k <= kernel->arity(); ++k) {
    if (kernel->slot(k).read()) frame.fill(k, 0);
  }
  for (const Fill& f : fills) frame.fill(f.slot, f.bits);
  for (const Element& e : elements) frame.set(e.slot, e.index, e.bits);
}

std::optional<std::string> Case::check(const host::Frame& frame) const {
  auto miss = [&](std::size_t slot, std::size_t i, std::uint32_t want) -> std::optional<std::string> {
    const std::uint32_t got = frame.get(slot, i);
    if (matches(want, got, kernel->slot(slot))) return std::nullopt;
    const catalog::Slot& s = kernel->slot(slot);
    return std::string(s.name) + "[" + std::to_string(i) + "]: expected " +
           checker::describe(want == kAnyNan ? 0x7FC00000u : want, s.type) +
           (want == kAnyNan ? " (any NaN)" : "") + ", got " + checker::describe(got, s.type);
  };
  for (const Fill& f : expect_all) {
    for (std::size_t i = 0; i < kernel->slot(f.slot).count; ++i) {
      if (auto m = miss(f.slot, i, f.bits)) return m;
    }
  }
  for (const Element& e : expect) {
    if (auto m = miss(e.slot, e.index, e.bits)) return m;
  }
  return std::nullopt;
}

const std::vector<Case>& all() {
  static const std::vector<Case> cases = [] {
    std::vector<Case> v;
    for (auto&& group : {bias_cases(), reduce_cases(), loss_cases(), optim_cases(),
                         move_cases(), scalar_cases()}) {
      v.insert(v.end(), group.begin(), group.end());
    }
    return v;
  }();
  return cases;
}

std::vector<Case> for_kernel(std::string_view kernel) {
  std::vector<Case> v;
  for (const Case& c : all()) {
    if (c.kernel->name == kernel) v.push_back(c);
  }
  return v;
}

}  // namespace kp::cases
