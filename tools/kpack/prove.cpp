#include "prove.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "catalog/catalog.h"
#include "text/text.h"
#include "paths.h"
#include "values.h"
#include "prover/prove.h"

namespace kp::kpack {
namespace {

using text::hex;

// The kernels asked for (all by default; --explain's too), or nullopt after
// a line on standard error when a name is unknown.
std::optional<std::vector<const catalog::Kernel*>> select(const ProveArgs& a,
                                                          const catalog::Kernel*& explain) {
  std::vector<const catalog::Kernel*> kernels;
  for (const std::string& name : a.only) {
    const catalog::Kernel* k = catalog::find(name);
    if (k == nullptr) {
      std::cerr << "kpack prove: unknown kernel '" << text::printable(name, 48) << "'\n";
      return std::nullopt;
    }
    kernels.push_back(k);
  }
  explain = nullptr;
  if (a.explain) {
    explain = catalog::find(*a.explain);
    if (explain == nullptr) {
      std::cerr << "kpack prove: unknown kernel '" << text::printable(*a.explain, 48) << "'\n";
      return std::nullopt;
    }
    if (a.only.empty()) kernels.push_back(explain);
  }
  if (kernels.empty()) {
    for (const catalog::Kernel& k : catalog::kernels()) kernels.push_back(&k);
  }
  return kernels;
}

// A string from the library or its reading, escaped: plain ASCII.
std::string text(const std::string& t) { return text::printable(t, SIZE_MAX); }

nlohmann::ordered_json json_row(const catalog::Kernel& k, const prover::Proof& p, bool explained) {
  nlohmann::ordered_json r;
  r["kernel"] = k.name;
  r["verdict"] = prover::to_string(p.verdict);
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

void print_row(const catalog::Kernel& k, const prover::Proof& p, bool explained) {
  char line[200];
  std::snprintf(line, sizeof line, "%-16.*s %-13s %12zu %6zu %9zu\n", int(k.name.size()), k.name.data(),
                prover::to_string(p.verdict), p.instructions, p.paths, p.elements);
  std::cout << line;
  if (const std::string why = prover::reason(k, p); !why.empty()) std::cout << "    " << text(why) << '\n';
  if (explained && !p.explain_element.empty()) {
    std::cout << "    " << text(p.explain_element) << ":\n      library:    " << text(p.explain_machine)
              << "\n      definition: " << text(p.explain_model) << '\n';
  }
}

prover::Proof prove_one(const catalog::Kernel& k, const std::filesystem::path& dir, bool explained) {
  const std::filesystem::path lib = dir / k.library();
  std::error_code ec;
  if (!std::filesystem::exists(lib, ec)) {
    prover::Proof p;
    p.why = "no library " + k.library();
    return p;
  }
  return prover::prove(k, lib, explained);
}

}  // namespace

int prove(const ProveArgs& a) {
  const catalog::Kernel* explain = nullptr;
  const std::optional<std::vector<const catalog::Kernel*>> selected = select(a, explain);
  if (!selected) return 2;
  const std::vector<const catalog::Kernel*>& kernels = *selected;
  const std::filesystem::path dir = a.dir ? *a.dir : default_plugin_dir();
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    std::cerr << "kpack prove: no kernel folder " << text::printable(dir.string(), 160) << '\n';
    return 1;
  }

  const auto start = std::chrono::steady_clock::now();
  std::size_t proven = 0, instructions = 0;
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  if (!a.json) print_head();
  for (const catalog::Kernel* k : kernels) {
    const prover::Proof p = prove_one(*k, dir, k == explain);
    proven += p.verdict == prover::Verdict::proven;
    instructions += p.instructions;
    if (a.json) {
      rows.push_back(json_row(*k, p, k == explain));
    } else {
      print_row(*k, p, k == explain);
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
