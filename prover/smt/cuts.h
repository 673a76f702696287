// Cut points: where the library computes a value otherwise than the
// definition but equally (a mask select for a selection, an addition of
// the sign bit for its flip), an element's query would ask a solver to find
// that out inside the whole circuit around it, which it may not manage
// within its limit. So pairs of a library and a definition sub-term that
// agree on drawn inputs are each asked first, as a small query of their
// own; each pair a solver confirms is written as one term in that solver's
// later queries (query.h, Cuts), and what is built alike above it becomes
// one term as well.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "query.h"
#include "solvers.h"

namespace kp::prover::smt {

struct CutFigures {
  std::size_t candidates = 0;                    // pairs that agreed on every drawn input
  std::array<std::size_t, 2> proven{}, asked{};  // by Solver
  std::array<double, 2> ms{};
  std::array<std::size_t, 2> peak_kib{};
};

// Each asked solver's cuts for the elements' terms: only pairs that solver
// proved, each with the cuts it had proved below it. A pair a solver
// refutes or leaves undecided is just not a cut. The whole search, writing
// included, has a few cut limits' time and holds a bounded text per round.
// With `out`, each cut query is also written there, as `out` + N + ".smt2"
// (and, where a solver's cuts wrote it otherwise, + "." + the solver).
std::array<Cuts, 2> find_cuts(const Terms& terms, const std::vector<Obligation>& elements,
                              const std::vector<Solver>& asked, const Limits& limits, CutFigures& figures,
                              const std::string& out = "");

}  // namespace kp::prover::smt
