// The solvers' obligations in SMT-LIB 2: the one place that writes them.
// Each output element's two terms (raw: prover/prove.h's raw_terms) become
// one query over bit-vectors and floating point in which every operation is
// written as the processor computes it (docs/prove.md, "The solvers"): the
// query is satisfiable exactly when some input makes the two differ under
// the element's relation (the same bits, or both NaNs where the output's
// NaN bits are open).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "prover/prove.h"
#include "prover/term.h"

namespace kp::prover::smt {

struct Leaf {
  std::uint32_t slot = 0, element = 0;
  int width = 32;
  std::string name;  // the constant's name in the query
};

struct Query {
  std::string text;          // ends with (check-sat)
  std::vector<Leaf> inputs;  // every input element the query declares, for a model
  bool same = false;         // the two sides were written as one term: equal by construction
};

using Fixed = std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t>;

// Cut points: a library sub-term (the key) that a solver proved equal,
// bit for bit and for every input, to a definition sub-term (the value).
// A query written with them writes the first as the second, which keeps
// its meaning exactly (a model is still a real input) for the solver that
// proved them, and for no other.
using Cuts = std::unordered_map<TermId, TermId>;

// The query of one element: shared sub-terms are defined once (define-fun),
// only the sub-terms the element reaches are written. Input elements in
// `fixed` are held at those bits (aimed searches, and the tests that hold
// each operation's encoding against the processor). With `shared_free`,
// every largest sub-term that both sides reach is declared a free value
// instead: "unsatisfiable" still proves the element (equal whatever those
// values, so for every input), and is far cheaper where the two sides
// share most of their work; "satisfiable" then proves nothing, and the
// whole query is asked for a witness.
//
// A sub-term whose definition reads the same as one already written (the
// same operation on the same written operands) is that one: so once a cut
// makes two operands one, everything built alike above them is one too.
Query write(const Terms& terms, const Obligation& element, const Fixed& fixed = {}, bool shared_free = false,
            const Cuts& cuts = {});

// For each element, whether its two sides are written as one term: what
// write's Query::same says, for all of them at the cost of one writing.
std::vector<bool> one_term(const Terms& terms, const std::vector<Obligation>& elements,
                           const Cuts& cuts = {});

}  // namespace kp::prover::smt
