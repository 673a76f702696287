// Edge cases as data: for one kernel, the inputs (a fill per slot plus single
// elements) and the output bits that the kernel's definition fixes. Tests,
// `kpack verify` and the golden vectors all run the same tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bits/accept.h"
#include "catalog/catalog.h"
#include "host/frame.h"

namespace kp::cases {

// "Any NaN": a NaN that a table expects where the slot leaves NaN bits open
// (the only slots where it may stand), so that by the rule of bits/accept.h
// any NaN is accepted.
inline constexpr std::uint32_t kAnyNan = 0x7FC0DEADu;

struct Case {
  struct Fill {
    std::size_t slot;
    std::uint32_t bits;
  };
  struct Element {
    std::size_t slot;
    std::size_t index;
    std::uint32_t bits;
  };

  const catalog::Kernel* kernel = nullptr;
  std::string what;
  std::vector<Fill> fills;        // whole slots, applied first
  std::vector<Element> elements;  // single input elements, applied after
  std::vector<Fill> expect_all;   // every element of an output slot
  std::vector<Element> expect;    // single output elements

  // Starts a case of the named kernel; unknown names abort (a table bug).
  Case(std::string_view kernel_name, std::string description);

  // Builders take slot names from the catalog and values as bit patterns
  // (a bool slot takes its byte). Names, not the generated KP_ numbers: one
  // builder call serves kernels whose slots share a name but not a number
  // (gapsq_32a and gapsq_32b), and every table is built, its names checked
  // against the catalog, before any test or stage runs a case.
  Case& fill(std::string_view slot, std::uint32_t bits);
  Case& at(std::string_view slot, std::size_t index, std::uint32_t bits);
  Case& expect_fill(std::string_view slot, std::uint32_t bits);
  Case& expect_at(std::string_view slot, std::size_t index, std::uint32_t bits);

  // Zeroes every read slot, then applies fills and elements.
  void apply(host::Frame& frame) const;
  // The first expectation the frame's outputs miss: the element and a
  // sentence.
  std::optional<bits::Mismatch> miss(const host::Frame& frame) const;
};

// All cases of a kernel, or of the whole pack.
std::vector<Case> for_kernel(std::string_view kernel);
const std::vector<Case>& all();

// Each group of kernels lists its cases in cases/<group>.cpp.
std::vector<Case> bias_cases();
std::vector<Case> reduce_cases();
std::vector<Case> loss_cases();
std::vector<Case> optim_cases();
std::vector<Case> move_cases();
std::vector<Case> scalar_cases();

}  // namespace kp::cases
