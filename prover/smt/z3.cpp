// Z3: the query's text through Z3's own SMT-LIB parser.
#include "solvers.h"

#include <cctype>

#ifdef KERNELPACK_WITH_Z3
#include <z3.h>
#endif

namespace kp::prover::smt {

#ifdef KERNELPACK_WITH_Z3

namespace {

// The values of a get-value answer, in order: each #x or #b literal.
std::vector<std::uint64_t> values(const std::string& text) {
  // Reads "((a #x0000000a) (b #b101))" as {10, 5}. Any '#' starts a value, so the names echoed in
  // the answer must not contain one.
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; (i = text.find('#', i)) != std::string::npos;) {
    const int base = i + 1 < text.size() && text[i + 1] == 'x' ? 16 : 2;
    std::size_t j = i + 2;
    std::uint64_t v = 0;
    // Stops at the closing bracket or space; a literal wider than 64 bits would keep only its low
    // 64.
    for (; j < text.size() && std::isxdigit(static_cast<unsigned char>(text[j])); ++j) {
      v = v * base + static_cast<std::uint64_t>(std::stoi(std::string(1, text[j]), nullptr, 16));
    }
    out.push_back(v);
    i = j;
  }
  return out;
}

}  // namespace

bool built_with_z3() { return true; }
std::string z3_version() { return std::string("Z3 ") + Z3_get_full_version(); }

Result run_z3(const Query& q, const Limits& lim) {
  // These settings are process-wide and go before the context is made, so that it starts with
  // them.
  Z3_global_param_set("timeout", std::to_string(lim.ms).c_str());
  Z3_global_param_set("memory_max_size", std::to_string(lim.megabytes).c_str());
  Z3_config cfg = Z3_mk_config();
  Z3_set_param_value(cfg, "model", "true");
  Z3_context ctx = Z3_mk_context(cfg);
  Z3_del_config(cfg);
  Z3_set_error_handler(ctx, [](Z3_context, Z3_error_code) {});  // errors come back as text
  Result r;
  // Copied at once, because Z3 reuses the returned buffer on its next call.
  const std::string said = Z3_eval_smtlib2_string(ctx, q.text.c_str());
  if (said.rfind("unsat", 0) == 0) {
    r.answer = Answer::confirmed;
  } else if (said.rfind("sat", 0) == 0) {
    r.answer = Answer::refuted;
    // Asked in the same context, which still holds the model. With no inputs there is nothing to
    // ask, and the empty model already matches.
    if (!q.inputs.empty()) {
      std::string ask = "(get-value (";
      for (const Leaf& l : q.inputs) ask += l.name + " ";
      ask += "))";
      r.model = values(Z3_eval_smtlib2_string(ctx, ask.c_str()));
    }
    // Values pair with inputs by position, so a miscounted answer is downgraded to unknown.
    if (r.model.size() != q.inputs.size()) r = {Answer::unknown, "no model from Z3", {}, 0};
  } else {
    r.answer = Answer::unknown;
    const std::string why = Z3_eval_smtlib2_string(ctx, "(get-info :reason-unknown)");
    // The exact prefix "solver limit" matters: take() abandons the batch's rest on it, while a
    // "Z3: " reason lets the next query run.
    r.why = said.rfind("unknown", 0) == 0
                ? (why.find("timeout") != std::string::npos || why.find("memory") != std::string::npos
                       ? "solver limit"
                       : "Z3: " + why)
                : "Z3: " + said;
  }
  Z3_del_context(ctx);
  return r;
}

#else

bool built_with_z3() { return false; }
std::string z3_version() { return "Z3 not built"; }
// Needed for linking only: check() starts no child when built_with_z3() is false.
Result run_z3(const Query&, const Limits&) { return {Answer::not_run, "not built with Z3", {}, 0}; }

#endif

}  // namespace kp::prover::smt
