/*
 * Runs the prover over a list of kernels and renders the outcomes as a text table or as JSON.
 * prove_pack collects one row per kernel along with running totals; the proof_* functions only
 * read that result, so they can be called in any combination afterwards. Text and JSON pick their
 * details by verdict: a differing element with its witness, or the place and cause of a proof that
 * stopped. Proof strings stay raw inside the helpers and are escaped where output is built.
 */
#include "report.h"

#include <chrono>
#include <cstdio>

#include "text/text.h"

namespace kp::prover {
namespace {

using text::hex;

// The index appears only for slots of more than one element: element 3 gives "name[3]" when the
// count is 8, plain "name" when it is 1.
std::string element_name(const catalog::Kernel& k, std::uint32_t slot, std::uint32_t element) {
  const catalog::Slot& s = k.slot(slot);
  return std::string(s.name) + (s.count > 1 ? "[" + std::to_string(element) + "]" : "");
}

// A string from the library or its reading, escaped: plain ASCII.
std::string text(const std::string& t) { return text::printable(t, SIZE_MAX); }

// Keys beyond the first five depend on the verdict, so a reader must check "verdict" first.
// machine_part and model_part serve two verdicts: the differing terms for differs, the undecided
// sub-terms for cannot_prove.
nlohmann::ordered_json json_row(const catalog::Kernel& k, const Proof& p, bool explained) {
  nlohmann::ordered_json r;
  r["kernel"] = k.name;
  r["verdict"] = to_string(p.verdict);
  r["instructions"] = p.instructions;
  r["paths"] = p.paths;
  r["elements"] = p.elements;
  if (p.verdict == Verdict::differs) {
    r["slot"] = p.slot;
    r["element"] = p.element;
    r["differing_elements"] = p.differing;
    r["library_term"] = text(p.machine_part);
    r["definition_term"] = text(p.model_part);
    r["witness"] = text(p.witness);
  }
  if (p.verdict == Verdict::cannot_prove) {
    // Address 0 means no location is known. An address below the entry is given without an offset,
    // as the subtraction would not yield one.
    if (p.address != 0) {
      r["address"] = hex(p.address);
      if (p.address >= p.entry) r["entry_offset"] = hex(p.address - p.entry);
    }
    r["instruction"] = text(p.instruction);
    r["why"] = text(p.why);
    if (!p.machine_part.empty())
      r["subterms"] = {{"library", text(p.machine_part)}, {"definition", text(p.model_part)}};
  }
  // Written whenever an explanation was asked for, even if its strings are empty; proof_row leaves
  // out an empty one.
  if (explained) {
    r["explain"] = {{"element", text(p.explain_element)},
                    {"library", text(p.explain_machine)},
                    {"definition", text(p.explain_model)}};
  }
  return r;
}

Proof prove_one(const catalog::Kernel& k, const std::filesystem::path& dir, bool explained) {
  const std::filesystem::path lib = dir / k.library();
  std::error_code ec;
  // With the error_code overload a failed lookup returns false instead of throwing, so it is
  // reported as a missing library and the other kernels still run.
  if (!std::filesystem::exists(lib, ec)) {
    Proof p;
    p.why = "no library " + k.library();
    return p;
  }
  return prove(k, lib, explained);
}

}  // namespace

namespace {

// The first sub-terms of an element neither proven equal nor shown to
// differ, each bounded where the prover wrote it.
std::string subterms(const Proof& p) {
  return p.machine_part.empty()
             ? ""
             : ": the library has " + p.machine_part + " where the definition has " + p.model_part;
}

std::string where(const Proof& p) {
  std::string out;
  if (p.address != 0) {
    out += "at " + hex(p.address);
    if (p.address >= p.entry) out += " (entry+" + hex(p.address - p.entry) + ")";
    out += " ";
  }
  if (!p.instruction.empty()) out += "`" + p.instruction + "` ";
  return out + (out.empty() ? "" : ": ") + p.why;
}

}  // namespace

std::string reason(const catalog::Kernel& k, const Proof& p) {
  switch (p.verdict) {
    case Verdict::proven: return "";
    case Verdict::differs:
      // differing counts the element named here too, so 3 reads "(and 2 more elements)".
      return element_name(k, p.slot, p.element) +
             (p.differing > 1 ? " (and " + std::to_string(p.differing - 1) + " more elements)" : "") +
             ": the library computes " + p.machine_part + " where the definition has " + p.model_part +
             " (they differ for " + p.witness + ")";
    case Verdict::cannot_prove: return where(p) + subterms(p);
  }
  return "";
}

// Rows keep the order of `kernels` and hold pointers, so the kernels must outlive the pack.
// `explain` is matched by address, not by name: an equal copy selects nothing.
PackProof prove_pack(const std::filesystem::path& dir, const std::vector<const catalog::Kernel*>& kernels,
                     const catalog::Kernel* explain) {
  PackProof pack;
  pack.dir = dir;
  const auto start = std::chrono::steady_clock::now();
  for (const catalog::Kernel* k : kernels) {
    PackProof::Row row{k, prove_one(*k, dir, k == explain), k == explain};
    // Adds 1 or 0. The totals are read before the row is moved from below.
    pack.proven += row.proof.verdict == Verdict::proven;
    pack.instructions += row.proof.instructions;
    pack.rows.push_back(std::move(row));
  }
  pack.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return pack;
}

std::string proof_head() {
  char head[160];
  std::snprintf(head, sizeof head, "%-16s %-13s %12s %6s %9s\n", "kernel", "verdict", "instructions", "paths",
                "elements");
  return head;
}

std::string proof_row(const PackProof::Row& row) {
  const catalog::Kernel& k = *row.kernel;
  const Proof& p = row.proof;
  char line[200];
  // The precision bounds the read of the name by its size, with no terminator needed. Widths must
  // match proof_head's for the columns to line up.
  std::snprintf(line, sizeof line, "%-16.*s %-13s %12zu %6zu %9zu\n", int(k.name.size()), k.name.data(),
                to_string(p.verdict), p.instructions, p.paths, p.elements);
  std::string out = line;
  // Sub-terms get separate lines here; reason() would join them into one.
  if (p.verdict == Verdict::cannot_prove && !p.machine_part.empty()) {
    // The sub-terms on lines of their own.
    out += "    " + text(where(p)) + ":\n      library:    " + text(p.machine_part) +
           "\n      definition: " + text(p.model_part) + '\n';
  } else if (const std::string why = reason(k, p); !why.empty()) {
    out += "    " + text(why) + '\n';
  }
  if (row.explained && !p.explain_element.empty()) {
    out += "    " + text(p.explain_element) + ":\n      library:    " + text(p.explain_machine) +
           "\n      definition: " + text(p.explain_model) + '\n';
  }
  return out;
}

std::string proof_summary(const PackProof& pack) {
  char tail[64];
  std::snprintf(tail, sizeof tail, "%.0f ms", pack.ms);
  const std::size_t n = pack.rows.size();
  return std::string(pack.ok() ? "PROVEN" : "NOT PROVEN") + ": " + std::to_string(pack.proven) + " of " +
         std::to_string(n) + (n == 1 ? " kernel" : " kernels") + " in " + text(pack.dir.string()) + "; " +
         std::to_string(pack.instructions) + " instructions followed in " + tail + '\n';
}

nlohmann::ordered_json proof_json(const PackProof& pack) {
  nlohmann::ordered_json out;
  out["dir"] = text(pack.dir.string());
  // Created up front so that a pack without rows gives an empty array, not a missing key.
  out["kernels"] = nlohmann::ordered_json::array();
  for (const PackProof::Row& row : pack.rows)
    out["kernels"].push_back(json_row(*row.kernel, row.proof, row.explained));
  out["summary"] = {{"kernels", pack.rows.size()},
                    {"proven", pack.proven},
                    {"instructions", pack.instructions},
                    {"ok", pack.ok()}};
  return out;
}

}  // namespace kp::prover
