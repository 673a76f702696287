// kpack prove's engine: translation validation of one kernel library
// against its definition. The library is read, never loaded or run; its
// entry is executed symbolically and every output element's term is
// compared with the term the definition builds (docs/prove.md).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "term.h"

namespace kp::prover {

enum class Verdict { proven, differs, cannot_prove };
const char* to_string(Verdict);

struct Proof {
  Verdict verdict = Verdict::cannot_prove;
  // differs: the first element whose terms differ, and the first differing
  // sub-term of each side.
  std::uint32_t slot = 0, element = 0;
  std::string machine_part, model_part;
  std::size_t differing = 0;  // elements not proven equal
  // differs: the inputs (those the element reads) on which it differs.
  std::string witness;
  // The elements neither proven equal nor shown to differ, for the solvers
  // to close (prover/smt).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> undecided;
  // cannot prove: where and why.
  std::uint64_t address = 0, entry = 0;
  std::string instruction, why;
  // figures
  std::size_t instructions = 0, paths = 0, elements = 0, terms = 0;
  std::size_t work = 0;  // steps of the work budget spent
  // --explain: one output element's whole term on each side.
  std::string explain_element, explain_machine, explain_model;
};

// Proves `kernel` from the library file at `library` (read once, by the
// opener of elf/file.h).
Proof prove(const catalog::Kernel& kernel, const std::filesystem::path& library, bool explain = false);
// The same, from the bytes of a library file already read.
Proof prove(const catalog::Kernel& kernel, std::span<const std::uint8_t> library, bool explain = false);

// The solvers' seam (prover/smt): each output element's two terms as the
// instructions' and the definition's operations build them, in a table in
// raw mode (Terms::set_raw), so that none of the rewrite rules that
// prove() relies on is in them.
struct Obligation {
  std::uint32_t slot = 0, element = 0;
  TermId library = 0, definition = 0;
  bool nan_open = false;  // compared equal up to NaN bits
};
struct RawTerms {
  Terms terms;
  std::vector<Obligation> elements;
  std::string why;  // why there are none: the run stopped, or the library could not be read
  // Set when the run without the rules stopped where the run with them did
  // not (a path decided or a contract check made only through a rule): the
  // terms are then built with the rules (never with the comparison's
  // reordering or cases), and this says why.
  std::string rewritten;
};
RawTerms raw_terms(const catalog::Kernel& kernel, const std::filesystem::path& library, bool raw = true);

}  // namespace kp::prover
