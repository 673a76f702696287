// A kernel's obligations checked by the solvers, and the verdict that our
// prover and the solvers give together: "proven" only when all agree.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "prover/prove.h"
#include "solvers.h"

namespace kp::prover::smt {

using Element = std::pair<std::uint32_t, std::uint32_t>;  // slot, element

// An input on which the two terms of an element differ: every input
// element's bits (those the element does not read are 0), where it was
// found ("trials", "aimed trials", "z3", "cvc5") and both terms' bits there.
struct Witness {
  Element element{};
  std::map<Element, std::uint64_t> inputs;
  std::string found_by;
  std::uint64_t library = 0, definition = 0;  // the terms' bits on it
  // The terms hold undefined values (where the host put the buffers, the
  // caller's registers), which the model chose and a call may not take.
  bool undefined = false;
};

struct SolverReport {
  Answer answer = Answer::not_run;  // over all elements: refuted if one is, confirmed if all are
  std::string why;                  // not run, unknown: why; refuted: the element
  double ms = 0;                    // wall time of its queries
  std::size_t peak_kib = 0;
  std::size_t cuts = 0;  // cut points it proved (cuts.h)
};

struct Confirmation {
  std::array<SolverReport, 2> solver;     // by Solver
  std::string why;                        // no obligations: why
  std::string rewritten;                  // RawTerms::rewritten: the terms were built with the rules
  std::size_t elements = 0, queries = 0;  // queries: those asked, identical ones once, both rounds
  std::optional<Witness> witness;
  std::vector<Element> closed;  // elements our comparison left undecided, confirmed by every solver
};

struct Options {
  std::vector<Solver> solvers;  // those asked for; the rest "not run"
  Limits limits;
  std::optional<std::filesystem::path> smt_out;  // write each query there
};

// Every output element of the library's kernel checked by the solvers.
// `proof` is our prover's: the elements it could not decide are marked.
Confirmation confirm(const catalog::Kernel& kernel, const std::filesystem::path& library, const Proof& proof,
                     const Options& options);

// The verdict of our prover and the solvers together, and why when it is
// not our prover's own: a disagreement is "cannot prove", saying who said
// what. A "differs" stays only with a witness (still to be replayed on the
// library by the caller).
struct Together {
  Verdict verdict;
  std::string why;
};
Together combine(const Proof& proof, const Confirmation& c, const Options& options);

}  // namespace kp::prover::smt
