// The symbolic run of a kernel entry: every instruction from the entry to
// its return, over terms, with the calling contract checked at each access.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "catalog/catalog.h"
#include "image.h"
#include "term.h"

namespace kp::prover {

// Why a run stopped short: the instruction, its address and the reason.
struct Stop {
  std::uint64_t address = 0;
  std::string instruction;
  std::string why;
};

struct Run {
  bool complete = false;  // reached every return; else `stop` says why not
  Stop stop;
  // Every written element of every output and in-place slot, as a term:
  // (slot, element) -> value, merged over the paths with their conditions.
  std::map<std::pair<std::uint32_t, std::uint32_t>, TermId> outputs;
  std::size_t instructions = 0;  // executed, all paths
  std::size_t paths = 0;
  std::size_t calls = 0;  // maths calls on each path (all paths agree)
};

struct Limits {
  std::size_t instructions = 2'000'000;  // in all, over every path
  std::size_t paths = 256;
  std::size_t terms = Budget{}.terms;
};

Run execute(const Image& image, const catalog::Kernel& kernel, Terms& terms, Limits limits = {});

}  // namespace kp::prover
