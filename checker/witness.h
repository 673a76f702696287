// A witness replayed: an input on which kpack prove's solvers (or its
// trials) find a library's output element different from its definition,
// given to the library itself in a sandboxed child, as kpack call does, and
// to the reference model. "differs" rests on the library's own output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "catalog/catalog.h"
#include "sandbox.h"

namespace kp::checker {

struct Replayed {
  bool called = false;                   // the library was audited, called and returned
  std::string failure;                   // why not
  int status = 0;                        // the kernel's return value
  std::uint32_t library = 0, model = 0;  // the element's bits from each
  bool differs = false;                  // under the element's relation (NaN bits open or exact)
};

// `inputs`: (slot, element) -> bits, for the read slots (others are 0).
Replayed replay_witness(const std::filesystem::path& dir, const catalog::Kernel& kernel,
                        const std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t>& inputs,
                        std::uint32_t slot, std::uint32_t element, const TimeLimit& limit);

}  // namespace kp::checker
