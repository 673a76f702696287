// kpack prove and kpack verify with the solvers: our prover's verdicts
// checked by Z3 and cvc5 (prover/smt), and each "differs" replayed on the
// library itself (witness.h). Our prover reads the libraries; the replay
// calls them, boxed, which is why this glue lives here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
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

// One kernel's proof `proof`, of its library in `dir`, checked by the
// solvers of `options` (which read the library there again), and a witness
// replayed on that library, boxed.
Solved solve_kernel(const catalog::Kernel& kernel, const std::filesystem::path& dir,
                    const prover::Proof& proof, const prover::smt::Options& options);

// The same for a library's bytes as they were read once (kpack verify):
// the solvers and the replay read a copy of those bytes in a folder of this
// process's own, made for it and removed after, never the file again.
// Throws SystemError when no such folder can be made.
Solved solve_bytes(const catalog::Kernel& kernel, std::span<const std::uint8_t> bytes,
                   const prover::Proof& proof, const prover::smt::Options& options);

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
// A "differs" in one line: the element, both outputs' bits and who found
// the input ("out[3]: the library gives 0x1 where the definition gives
// 0x2, on an input found by trials"); empty for any other verdict.
std::string witness_summary(const catalog::Kernel& kernel, const Solved& s);

// What a build lacks of the solvers, for a report's last line ("solvers:
// Z3 4.8.12, cvc5 not built"), empty when it has both; and which it has, as
// JSON ({"z3": true, "cvc5": false}).
std::string solvers_lacking();
nlohmann::ordered_json solvers_built();

}  // namespace kp::checker
