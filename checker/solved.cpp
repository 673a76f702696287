#include "solved.h"

#include <cstdio>

#include "text/text.h"

namespace kp::checker {
namespace {

namespace smt = prover::smt;
using text::hex;

std::string shown(const std::string& t) { return text::printable(t, SIZE_MAX); }

std::string element_name(const catalog::Kernel& k, std::uint32_t slot, std::uint32_t element) {
  const catalog::Slot& s = k.slot(slot);
  return std::string(s.name) + (s.count > 1 ? "[" + std::to_string(element) + "]" : "");
}

std::vector<std::string> call_line(const catalog::Kernel& k, const smt::Witness& w) {
  std::vector<std::string> out{std::string(k.name)};
  for (std::uint32_t slot = 1; slot <= k.arity(); ++slot) {
    const catalog::Slot& s = k.slot(slot);
    if (!s.read()) continue;
    std::string arg = std::string(s.name) + "=";
    for (std::uint32_t i = 0; i < s.count; ++i) {
      auto it = w.inputs.find({slot, i});
      arg += (i ? "," : "") + hex(it == w.inputs.end() ? 0 : it->second);
    }
    out.push_back(arg);
  }
  return out;
}

Solved solve(const catalog::Kernel& k, const std::filesystem::path& dir, const prover::Proof& p,
             const smt::Options& o) {
  Solved out{p, p.verdict, "", {}, {}, {}};
  const std::filesystem::path lib = dir / k.library();
  std::error_code ec;
  if (!std::filesystem::exists(lib, ec)) return out;
  out.c = smt::confirm(k, lib, p, o);
  const smt::Together t = smt::combine(p, out.c, o);
  out.verdict = t.verdict;
  out.why = t.why;
  if (t.verdict != prover::Verdict::differs || !out.c.witness) return out;
  const smt::Witness& w = *out.c.witness;
  out.call = call_line(k, w);
  out.replayed =
      replay_witness(dir, k, w.inputs, w.element.first, w.element.second, TimeLimit::seconds_from_now(20));
  if (!out.replayed.called || !out.replayed.differs) {
    out.verdict = prover::Verdict::cannot_prove;
    out.why = "the witness found by " + w.found_by + " does not show a difference on the library (" +
              (out.replayed.called ? "it gives the definition's bits" : out.replayed.failure) + ")" +
              (w.undefined ? ": the terms hold values the call does not control (where the buffers lie, the "
                             "caller's registers)"
                           : ": a bug, please report");
  }
  return out;
}

}  // namespace

std::optional<std::vector<smt::Solver>> parse_solvers(const std::string& t, std::string& error) {
  std::vector<smt::Solver> out;
  if (t == "none") return out;
  if (t == "built") {
    for (smt::Solver s : smt::kSolvers) {
      if (smt::built_with(s)) out.push_back(s);
    }
    return out;
  }
  if (t == "z3" || t == "z3,cvc5" || t == "cvc5,z3") out.push_back(smt::Solver::z3);
  if (t == "cvc5" || t == "z3,cvc5" || t == "cvc5,z3") out.push_back(smt::Solver::cvc5);
  if (out.empty()) {
    error = "--solvers takes z3,cvc5, z3, cvc5, built or none, not '" + text::printable(t, 48) + "'";
    return std::nullopt;
  }
  for (smt::Solver s : out) {
    if (!smt::built_with(s)) {
      error = std::string("this build has no ") + smt::name(s) + " (see kpack --version)";
      return std::nullopt;
    }
  }
  return out;
}

std::vector<Solved> solve_pack(prover::PackProof& pack, const smt::Options& o) {
  std::vector<Solved> out;
  pack.proven = 0;
  for (prover::PackProof::Row& row : pack.rows) {
    out.push_back(solve(*row.kernel, pack.dir, row.proof, o));
    const Solved& s = out.back();
    if (s.verdict != row.proof.verdict || !s.why.empty()) {
      row.proof.verdict = s.verdict;
      if (!s.why.empty()) {
        row.proof.why = s.why;
        row.proof.address = 0;
        row.proof.instruction.clear();
      }
    }
    pack.proven += s.verdict == prover::Verdict::proven;
  }
  return out;
}

std::string solved_lines(const catalog::Kernel& k, const Solved& s) {
  std::string out;
  if (s.verdict == prover::Verdict::differs && s.c.witness) {
    const smt::Witness& w = *s.c.witness;
    out += "    " + element_name(k, w.element.first, w.element.second) + ": the library gives " +
           hex(s.replayed.library) + " where the definition gives " + hex(s.replayed.model) +
           ", on an input found by " + w.found_by + "; shown by:\n      kpack call";
    for (const std::string& arg : s.call) out += " " + shown(arg);
    out += '\n';
  }
  out += std::string("    prover ") + prover::to_string(s.ours.verdict);
  for (smt::Solver v : smt::kSolvers) {
    const smt::SolverReport& r = s.c.solver[static_cast<int>(v)];
    char ms[48] = "";
    if (r.answer != smt::Answer::not_run) std::snprintf(ms, sizeof ms, ", %.0f ms", r.ms);
    out += std::string("; ") + smt::name(v) + " " + smt::to_string(r.answer) +
           (r.why.empty() ? "" : " (" + shown(r.why) + ")") + ms;
  }
  if (!s.c.closed.empty()) out += "; " + std::to_string(s.c.closed.size()) + " elements by the solvers alone";
  if (!s.c.rewritten.empty()) out += "; terms with the rules: " + shown(s.c.rewritten);
  return out + '\n';
}

void solved_json(nlohmann::ordered_json& r, const catalog::Kernel& k, const Solved& s) {
  r["prover"] = prover::to_string(s.ours.verdict);
  r["solvers"] = nlohmann::ordered_json::object();
  r["solver_figures"] = nlohmann::ordered_json::object();
  for (smt::Solver v : smt::kSolvers) {
    const smt::SolverReport& sr = s.c.solver[static_cast<int>(v)];
    r["solvers"][smt::name(v)] = smt::to_string(sr.answer);
    if (sr.answer != smt::Answer::not_run)
      r["solver_figures"][smt::name(v)] = {{"ms", sr.ms},
                                           {"peak_kib", sr.peak_kib},
                                           {"cuts", sr.cuts},
                                           {"why", shown(sr.why)}};
  }
  if (!s.why.empty()) r["why_together"] = shown(s.why);
  if (!s.c.rewritten.empty()) r["terms_rewritten"] = shown(s.c.rewritten);
  if (!s.c.closed.empty()) {
    r["closed_by_solvers"] = nlohmann::ordered_json::array();
    for (const auto& [slot, i] : s.c.closed) r["closed_by_solvers"].push_back(element_name(k, slot, i));
  }
  if (s.verdict != prover::Verdict::differs || !s.c.witness) return;
  const smt::Witness& w = *s.c.witness;
  nlohmann::ordered_json in = nlohmann::ordered_json::object();
  for (std::uint32_t slot = 1; slot <= k.arity(); ++slot) {
    if (!k.slot(slot).read()) continue;
    nlohmann::ordered_json v = nlohmann::ordered_json::array();
    for (std::uint32_t i = 0; i < k.slot(slot).count; ++i) {
      auto it = w.inputs.find({slot, i});
      v.push_back(hex(it == w.inputs.end() ? 0 : it->second));
    }
    in[std::string(k.slot(slot).name)] = v;
  }
  r["witness"] = in;
  r["witness_element"] = element_name(k, w.element.first, w.element.second);
  r["witness_found_by"] = w.found_by;
  r["library_bits"] = hex(s.replayed.library);
  r["definition_bits"] = hex(s.replayed.model);
  r["call"] = s.call;
}

}  // namespace kp::checker
