// What the solver tests share: a command's output, and whether this build
// has both solvers.
#pragma once

#include <cstdio>
#include <string>

#include "prover/smt/solvers.h"

namespace kp::prover::solver_tests {

// The command's standard output and error, as one text.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline bool both_built() { return smt::built_with(smt::Solver::z3) && smt::built_with(smt::Solver::cvc5); }

}  // namespace kp::prover::solver_tests
