// kpack prove with the solvers: our prover's verdicts over a folder checked
// by Z3 and cvc5 (prover/smt), and each "differs" replayed on the library
// itself (witness.h). Our prover reads the libraries; the replay calls
// them, boxed, which is why this glue lives here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "prover/report.h"
#include "prover/smt/confirm.h"
#include "witness.h"

namespace kp::checker {

struct Solved {
  prover::Proof ours;  // our prover's own proof
  prover::Verdict verdict = prover::Verdict::cannot_prove;
  std::string why;  // when the verdict is not our prover's own
  prover::smt::Confirmation c;
  Replayed replayed;
  std::vector<std::string> call;  // kpack call's arguments that show the witness
};

// Parses --solvers ("z3,cvc5", "z3", "cvc5", "built", "none"); nullopt and
// `error` set for anything else or a solver this build lacks.
std::optional<std::vector<prover::smt::Solver>> parse_solvers(const std::string& text, std::string& error);

// Each row of `pack` checked by the solvers of `options`; each row's proof
// then carries the verdict together (and its reason), and pack.proven
// counts those.
std::vector<Solved> solve_pack(prover::PackProof& pack, const prover::smt::Options& options);

// The lines a row's report gains, and its JSON's fields.
std::string solved_lines(const catalog::Kernel& kernel, const Solved& s);
void solved_json(nlohmann::ordered_json& row, const catalog::Kernel& kernel, const Solved& s);

}  // namespace kp::checker
