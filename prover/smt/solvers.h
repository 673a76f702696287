// The two SMT solvers that check the prover's obligations, each through its
// own library in a child process of its own, under a time and memory limit
// per query: Z3 reads a query's SMT-LIB text with its own parser, cvc5
// through a reader of the queries' subset of SMT-LIB (cvc5.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "query.h"

namespace kp::prover::smt {

enum class Solver { z3, cvc5 };
inline constexpr Solver kSolvers[] = {Solver::z3, Solver::cvc5};
const char* name(Solver);
bool built_with(Solver);      // whether this build links the solver
std::string version(Solver);  // its name and version, or "not built"

// A solver's answer on "the two terms are equal for every input":
// confirmed (unsatisfiable difference), refuted (a model, an input where
// they differ), unknown (a limit or an error, `why` says which), not run.
enum class Answer { confirmed, refuted, unknown, not_run };
const char* to_string(Answer);

struct Result {
  Answer answer = Answer::not_run;
  std::string why;                   // unknown: "solver limit" or the solver's message
  std::vector<std::uint64_t> model;  // refuted: a value per Query::inputs entry
  double ms = 0;
};

struct Limits {
  unsigned ms = 10000;           // per query; after one out of it, a batch's rest is not asked
  std::size_t megabytes = 1024;  // the child's address space
  bool give_up = true;           // after a query out of its limit, the batch's rest is not asked
  // The whole batch's time, per solver (0: no bound): past it, the query
  // being asked and the rest are unknown (solver limit), however many
  // queries each stay within `ms`.
  unsigned total_ms = 0;
};

struct Batch {
  std::vector<Result> results;  // one per query, in order
  std::size_t peak_kib = 0;     // the child's peak resident memory
  double ms = 0;                // the queries' time, summed
};

// Every query checked by each solver asked for (in parallel, one child per
// solver); a solver this build lacks answers not_run.
std::vector<Batch> check(const std::vector<Solver>& solvers, const std::vector<const Query*>& queries,
                         const Limits& limits);
// The same where each solver has queries of its own (written with the cut
// points it proved): a batch per entry, all at once.
struct Work {
  Solver solver;
  std::vector<const Query*> queries;
};
std::vector<Batch> check(const std::vector<Work>& work, const Limits& limits);

// In the child: one query. Defined in z3.cpp and cvc5.cpp, with what the
// build has of each.
Result run_z3(const Query& q, const Limits& limits);
Result run_cvc5(const Query& q, const Limits& limits);
bool built_with_z3();
bool built_with_cvc5();
std::string z3_version();
std::string cvc5_version();

}  // namespace kp::prover::smt
