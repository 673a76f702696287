// kpack prove: every selected kernel library proven, for all inputs, to
// compute exactly its definition and to keep the calling contract.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kp::kpack {

struct ProveArgs {
  std::optional<std::filesystem::path> dir;
  std::vector<std::string> only;
  std::optional<std::string> explain;
  bool json = false;
  std::optional<std::string> solvers;  // "z3,cvc5", "z3", "cvc5", "built" or "none" (the default)
  std::optional<std::filesystem::path> smt_out;
};

// The solvers this build has, for --version.
std::string solvers_built();

// 0 when every selected kernel is proven, 1 when one is not (or its library
// is missing), 2 on bad usage.
int prove(const ProveArgs& args);

}  // namespace kp::kpack
