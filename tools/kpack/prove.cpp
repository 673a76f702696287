#include "prove.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "catalog/catalog.h"
#include "elf/text.h"
#include "paths.h"
#include "values.h"
#include "checker/witness.h"
#include "prover/prove.h"
#include "prover/smt/confirm.h"

namespace kp::kpack {
namespace {

using elf::hex;
namespace smt = prover::smt;

// Our prover's verdict with the solvers' and, for "differs", the witness
// replayed on the library.
struct Checked {
  prover::Verdict verdict;
  std::string why;  // when not our prover's own
  smt::Confirmation c;
  checker::Replayed replayed;
  std::vector<std::string> call;  // kpack call's arguments that show the witness
};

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

Checked check(const catalog::Kernel& k, const std::filesystem::path& dir, const prover::Proof& p,
              const smt::Options& o) {
  Checked out{p.verdict, "", {}, {}, {}};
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
  out.replayed = checker::replay_witness(dir, k, w.inputs, w.element.first, w.element.second,
                                         checker::TimeLimit::seconds_from_now(20));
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

std::string solver_text(const smt::Confirmation& c, const smt::Options& o) {
  std::string out;
  for (smt::Solver s : smt::kSolvers) {
    const smt::SolverReport& r = c.solver[static_cast<int>(s)];
    char ms[48] = "";
    if (r.answer != smt::Answer::not_run) std::snprintf(ms, sizeof ms, ", %.0f ms", r.ms);
    out += std::string(out.empty() ? "" : "; ") + smt::name(s) + " " + smt::to_string(r.answer) +
           (r.why.empty() ? "" : " (" + r.why + ")") + ms;
  }
  (void)o;
  return out;
}

// The index appears only for slots of more than one element: element 5 of a slot "y" gives "y[5]"
// when its count is 32, and plain "y" when its count is 1.
std::string element_name(const catalog::Kernel& k, std::uint32_t slot, std::uint32_t element) {
  const catalog::Slot& s = k.slot(slot);
  return std::string(s.name) + (s.count > 1 ? "[" + std::to_string(element) + "]" : "");
}

// An empty result means there is nothing to explain, and print_row() then leaves out the second
// line. The strings are joined raw here, so the caller must escape the whole.
std::string detail(const catalog::Kernel& k, const prover::Proof& p) {
  switch (p.verdict) {
    case prover::Verdict::proven: return "";
    case prover::Verdict::differs:
      // The count includes the element named here, so 3 differing elements read as "and 2 more
      // elements".
      return element_name(k, p.slot, p.element) +
             (p.differing > 1 ? " (and " + std::to_string(p.differing - 1) + " more elements)" : "") +
             ": the library computes " + p.machine_part + " where the definition has " + p.model_part;
    case prover::Verdict::cannot_prove: {
      std::string out;
      if (p.address != 0) {
        out += "at " + hex(p.address);
        // An address below the entry gets no offset, since the subtraction would not give a
        // meaningful distance.
        if (p.address >= p.entry) out += " (entry+" + hex(p.address - p.entry) + ")";
        out += " ";
      }
      if (!p.instruction.empty()) out += "`" + p.instruction + "` ";
      // With neither address nor instruction, as for a missing library, the reason stands alone
      // without a leading colon.
      return out + (out.empty() ? "" : ": ") + p.why;
    }
  }
  return "";
}

// The kernels asked for (all by default; --explain's too), or nullopt after
// a line on standard error when a name is unknown.
std::optional<std::vector<const catalog::Kernel*>> select(const ProveArgs& a,
                                                          const catalog::Kernel*& explain) {
  std::vector<const catalog::Kernel*> kernels;
  for (const std::string& name : a.only) {
    const catalog::Kernel* k = catalog::find(name);
    if (k == nullptr) {
      std::cerr << "kpack prove: unknown kernel '" << elf::printable(name, 48) << "'\n";
      return std::nullopt;
    }
    // A name given twice is kept twice, so it is proven, printed and counted twice.
    kernels.push_back(k);
  }
  // Null matches no selected kernel, so the k == explain tests in prove() all fail when no
  // explanation was asked for.
  explain = nullptr;
  if (a.explain) {
    explain = catalog::find(*a.explain);
    if (explain == nullptr) {
      std::cerr << "kpack prove: unknown kernel '" << elf::printable(*a.explain, 48) << "'\n";
      return std::nullopt;
    }
    // Without a list of names, the explained kernel becomes the whole selection; with one, the
    // list stands as given.
    if (a.only.empty()) kernels.push_back(explain);
  }
  if (kernels.empty()) {
    // Only pointers are kept, so the catalog's entries must outlive the run.
    for (const catalog::Kernel& k : catalog::kernels()) kernels.push_back(&k);
  }
  return kernels;
}

// A string from the library or its reading, escaped: plain ASCII.
std::string text(const std::string& t) { return elf::printable(t, SIZE_MAX); }

nlohmann::ordered_json json_row(const catalog::Kernel& k, const prover::Proof& p, const Checked& ch,
                                bool explained) {
  nlohmann::ordered_json r;
  r["kernel"] = k.name;
  r["verdict"] = prover::to_string(ch.verdict);
  r["prover"] = prover::to_string(p.verdict);
  r["solvers"] = nlohmann::ordered_json::object();
  r["solver_figures"] = nlohmann::ordered_json::object();
  for (smt::Solver s : smt::kSolvers) {
    const smt::SolverReport& sr = ch.c.solver[static_cast<int>(s)];
    r["solvers"][smt::name(s)] = smt::to_string(sr.answer);
    if (sr.answer != smt::Answer::not_run)
      r["solver_figures"][smt::name(s)] = {{"ms", sr.ms}, {"peak_kib", sr.peak_kib}, {"why", text(sr.why)}};
  }
  if (!ch.c.rewritten.empty()) r["terms_rewritten"] = text(ch.c.rewritten);
  if (!ch.why.empty()) r["why_together"] = text(ch.why);
  if (!ch.c.closed.empty()) {
    r["closed_by_solvers"] = nlohmann::ordered_json::array();
    for (const auto& [slot, i] : ch.c.closed) r["closed_by_solvers"].push_back(element_name(k, slot, i));
  }
  if (ch.verdict == prover::Verdict::differs && ch.c.witness) {
    const smt::Witness& w = *ch.c.witness;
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
    r["library_bits"] = hex(ch.replayed.library);
    r["definition_bits"] = hex(ch.replayed.model);
    r["call"] = ch.call;
  }
  r["instructions"] = p.instructions;
  r["paths"] = p.paths;
  r["elements"] = p.elements;
  if (p.verdict == prover::Verdict::differs) {
    r["slot"] = p.slot;
    r["element"] = p.element;
    r["differing_elements"] = p.differing;
    r["library_term"] = text(p.machine_part);
    r["definition_term"] = text(p.model_part);
  }
  if (p.verdict == prover::Verdict::cannot_prove) {
    if (p.address != 0) {
      r["address"] = hex(p.address);
      if (p.address >= p.entry) r["entry_offset"] = hex(p.address - p.entry);
    }
    r["instruction"] = text(p.instruction);
    r["why"] = text(p.why);
  }
  if (explained) {
    r["explain"] = {{"element", text(p.explain_element)},
                    {"library", text(p.explain_machine)},
                    {"definition", text(p.explain_model)}};
  }
  return r;
}

void print_head() {
  char head[160];
  std::snprintf(head, sizeof head, "%-16s %-13s %12s %6s %9s\n", "kernel", "verdict", "instructions", "paths",
                "elements");
  std::cout << head;
}

void print_row(const catalog::Kernel& k, const prover::Proof& p, const Checked& ch, const smt::Options& o,
               bool explained) {
  char line[200];
  std::snprintf(line, sizeof line, "%-16.*s %-13s %12zu %6zu %9zu\n", int(k.name.size()), k.name.data(),
                prover::to_string(ch.verdict), p.instructions, p.paths, p.elements);
  std::cout << line;
  if (const std::string why = detail(k, p); !why.empty() && ch.verdict == p.verdict && !ch.c.witness)
    std::cout << "    " << text(why) << '\n';
  if (!ch.why.empty()) std::cout << "    " << text(ch.why) << '\n';
  if (ch.verdict == prover::Verdict::differs && ch.c.witness) {
    const smt::Witness& w = *ch.c.witness;
    std::cout << "    " << element_name(k, w.element.first, w.element.second) << ": the library gives "
              << hex(ch.replayed.library) << " where the definition gives " << hex(ch.replayed.model)
              << ", on an input found by " << w.found_by << "; shown by:\n      kpack call";
    for (const std::string& arg : ch.call) std::cout << ' ' << text(arg);
    std::cout << '\n';
  }
  std::cout << "    prover " << prover::to_string(p.verdict) << "; " << solver_text(ch.c, o) << '\n';
  if (explained && !p.explain_element.empty()) {
    std::cout << "    " << text(p.explain_element) << ":\n      library:    " << text(p.explain_machine)
              << "\n      definition: " << text(p.explain_model) << '\n';
  }
}

prover::Proof prove_one(const catalog::Kernel& k, const std::filesystem::path& dir, bool explained) {
  const std::filesystem::path lib = dir / k.library();
  std::error_code ec;
  // With an error code passed, a failed lookup does not throw but counts as a missing library, and
  // the remaining kernels are still tried.
  if (!std::filesystem::exists(lib, ec)) {
    prover::Proof p;
    p.why = "no library " + k.library();
    return p;
  }
  return prover::prove(k, lib, explained);
}

}  // namespace

std::string solvers_built() {
  std::string out;
  for (smt::Solver s : smt::kSolvers) out += (out.empty() ? "" : ", ") + smt::version(s);
  return out;
}

int prove(const ProveArgs& a) {
  const catalog::Kernel* explain = nullptr;
  const std::optional<std::vector<const catalog::Kernel*>> selected = select(a, explain);
  if (!selected) return 2;
  const std::vector<const catalog::Kernel*>& kernels = *selected;
  const std::filesystem::path dir = a.dir ? *a.dir : default_plugin_dir();
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    std::cerr << "kpack prove: no kernel folder " << elf::printable(dir.string(), 160) << '\n';
    return 1;
  }

  smt::Options so;
  so.smt_out = a.smt_out;
  if (a.solvers && *a.solvers == "built") {
    for (smt::Solver s : smt::kSolvers) {
      if (smt::built_with(s)) so.solvers.push_back(s);
    }
  } else if (a.solvers && *a.solvers != "none") {
    for (const std::string& n : {std::string("z3"), std::string("cvc5")}) {
      if (("," + *a.solvers + ",").find("," + n + ",") != std::string::npos)
        so.solvers.push_back(n == "z3" ? smt::Solver::z3 : smt::Solver::cvc5);
    }
    if (so.solvers.empty() ||
        (*a.solvers != "z3" && *a.solvers != "cvc5" && *a.solvers != "z3,cvc5" && *a.solvers != "cvc5,z3")) {
      std::cerr << "kpack prove: --solvers takes z3,cvc5, z3, cvc5, built or none, not '"
                << elf::printable(*a.solvers, 48) << "'\n";
      return 2;
    }
    for (smt::Solver s : so.solvers) {
      if (!smt::built_with(s)) {
        std::cerr << "kpack prove: this build has no " << smt::name(s) << " (see kpack --version)\n";
        return 2;
      }
    }
  }
  const auto start = std::chrono::steady_clock::now();
  std::size_t proven = 0, instructions = 0;
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  if (!a.json) print_head();
  for (const catalog::Kernel* k : kernels) {
    const prover::Proof p = prove_one(*k, dir, k == explain);
    const Checked ch = check(*k, dir, p, so);
    proven += ch.verdict == prover::Verdict::proven;
    instructions += p.instructions;
    if (a.json) {
      rows.push_back(json_row(*k, p, ch, k == explain));
    } else {
      print_row(*k, p, ch, so, k == explain);
    }
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const bool ok = proven == kernels.size();
  if (a.json) {
    nlohmann::ordered_json out;
    out["dir"] = text(dir.string());
    out["kernels"] = rows;
    out["summary"] = {{"kernels", kernels.size()},
                      {"proven", proven},
                      {"instructions", instructions},
                      {"ok", ok}};
    std::cout << out.dump(2) << '\n';
  } else {
    char tail[64];
    std::snprintf(tail, sizeof tail, "%.0f ms", ms);
    std::cout << (ok ? "PROVEN" : "NOT PROVEN") << ": " << proven << " of " << kernels.size()
              << " kernels in " << text(dir.string()) << "; " << instructions << " instructions followed in "
              << tail << '\n';
  }
  return ok ? 0 : 1;
}

}  // namespace kp::kpack
