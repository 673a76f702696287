/*
 * Takes our prover's proof of a kernel, has the solvers confirm it, and turns the combined result
 * into report text and JSON. solve_kernel does the work: it combines the verdicts and, for a
 * "differs" with a witness, replays that witness on the library, which can still take the verdict
 * back. solve_bytes and solve_pack are ways into it, for bytes already in memory and for a whole
 * pack. The reporting functions then read the finished Solved. They show a witness only while the
 * verdict is still "differs", because a failed replay leaves the witness in place but changes the
 * verdict.
 */
#include "solved.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "checker/values.h"
#include "text/text.h"

namespace kp::checker {
namespace {

namespace smt = prover::smt;
using text::hex;

std::string shown(const std::string& t) { return text::printable(t, SIZE_MAX); }

// The index appears only when the slot holds more than one element, so element 3 of a slot "out"
// reads "out[3]" but a scalar slot "n" stays "n".
std::string element_name(const catalog::Kernel& k, std::uint32_t slot, std::uint32_t element) {
  const catalog::Slot& s = k.slot(slot);
  return std::string(s.name) + (s.count > 1 ? "[" + std::to_string(element) + "]" : "");
}

// Builds the arguments unshortened, the kernel's name first and then one "slot=V,V,..." for each
// slot that is read. Slots count from 1 up to and including the arity. An element the witness
// doesn't mention is written as 0, so each argument carries exactly the slot's count of values.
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

// One read slot of a witness on one line: the elements the element reads,
// those of one value at a steady stride as one run ("rows[5..1245 by 40] =
// 0x0"), the rest of the slot 0 and said to be.
std::string input_line(const catalog::Slot& s,
                       const std::vector<std::pair<std::uint32_t, std::uint64_t>>& at) {
  constexpr std::size_t kRuns = 24;  // then "and N more", all of them in the kpack call line
  std::string out = "      ";
  std::size_t runs = 0, i = 0;
  // Each pass prints one run that starts at i and then moves i past it. Elements 5, 45 and 85 with
  // equal values give step 40 and print as "[5..85 by 40]".
  for (; i < at.size() && runs < kRuns; ++runs) {
    std::size_t j = i + 1;
    // The stride is set by the first two elements. The subtraction is unsigned and relies on
    // indices that ascend, as input_lines supplies them from the ordered witness map.
    const std::uint32_t step = j < at.size() ? at[j].first - at[i].first : 0;
    while (j < at.size() && at[j].second == at[i].second && at[j].first - at[j - 1].first == step) ++j;
    // Two equal neighbours such as 3 and 4 stay one run, but 3 and 9 are split. Giving the second
    // one back lets it start a longer run: with equal values at 0, 7, 8 and 9, the step of 7 takes
    // in only 0 and 7, and after the reset the output is 0, then 7..9.
    if (j == i + 1 || (j == i + 2 && step > 1)) j = i + 1;  // a pair apart is two runs of one
    std::string where = std::to_string(at[i].first);
    if (j > i + 1)
      where += ".." + std::to_string(at[j - 1].first) + (step > 1 ? " by " + std::to_string(step) : "");
    out += (runs ? ", " : "") + std::string(s.name) + (s.count > 1 ? "[" + where + "]" : "") + " = " +
           hex(at[i].second);
    i = j;
  }
  // i counts elements, not runs, so this is the number of elements left unprinted.
  if (i < at.size()) out += ", and " + std::to_string(at.size() - i) + " more";
  if (s.count > 1 && at.size() < s.count)
    out += " (" + std::to_string(at.size()) + " of " + std::to_string(s.count) + " elements; the rest 0)";
  return shown(out) + '\n';
}

// The witness's input, one line per slot the element reads.
std::string input_lines(const catalog::Kernel& k, const smt::Witness& w) {
  std::string out;
  for (std::uint32_t slot = 1; slot <= k.arity(); ++slot) {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> at;
    // Witness keys are (slot, element) pairs in order, so one slot's entries are contiguous and
    // start at the lower bound of (slot, 0).
    for (auto it = w.inputs.lower_bound({slot, 0}); it != w.inputs.end() && it->first.first == slot; ++it) {
      // Entries beyond the slot's count are dropped, in line with call_line, which never looks
      // them up.
      if (it->first.second < k.slot(slot).count) at.emplace_back(it->first.second, it->second);
    }
    if (!at.empty() && k.slot(slot).read()) out += input_line(k.slot(slot), at);
  }
  return out;
}

// A call argument "slot=V,V,V,W" as kpack call also reads it, equal
// neighbours as one repeat: "slot=V*3,W".
std::string repeats(const std::string& arg) {
  const std::size_t eq = arg.find('=');
  // The first argument of a call is the bare kernel name, which has no "=" and passes through
  // unchanged.
  if (eq == std::string::npos) return arg;
  std::vector<std::string> items;
  // The bound is inclusive so that an empty last item is kept: "a=" yields one empty item. With no
  // comma left, the item runs to the end, at becomes size + 1 and the loop stops.
  for (std::size_t at = eq + 1; at <= arg.size();) {
    const std::size_t comma = std::min(arg.find(',', at), arg.size());
    items.push_back(arg.substr(at, comma - at));
    at = comma + 1;
  }
  std::string out = arg.substr(0, eq + 1);
  // The inner loop leaves j at the first item that differs, and the next pass starts there.
  // "a=1,1,1,2" becomes "a=1*3,2".
  for (std::size_t i = 0, j; i < items.size(); i = j) {
    for (j = i + 1; j < items.size() && items[j] == items[i];) ++j;
    out += (i ? "," : "") + items[i] + (j - i > 1 ? "*" + std::to_string(j - i) : "");
  }
  return out;
}

// A folder of this process's own (mode 0700, made by mkdtemp) that holds
// one file, removed with it when the copy ends.
class PrivateCopy {
 public:
  PrivateCopy(const std::string& name, std::span<const std::uint8_t> bytes) {
    std::error_code ec;
    const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    // mkdtemp replaces the X's in place, so the pattern has to be a writable string, and it holds
    // the real folder name afterwards.
    std::string pattern = (ec ? std::filesystem::path("/tmp") : tmp) / "kpack-solvers-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
      throw SystemError("cannot make a folder for the solvers' copy: " + std::string(std::strerror(errno)));
    dir_ = pattern;
    // O_EXCL makes the open fail if the name already exists, so the bytes can't end up in a file
    // that something else made.
    const int fd = ::open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    int error = fd < 0 ? errno : 0;
    // write may accept only part of the data, so the loop goes on from where it stopped. An
    // interrupted call is retried, and a return of 0 counts as EIO, since otherwise the loop would
    // never end.
    for (std::size_t at = 0; error == 0 && at < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) error = n < 0 ? errno : EIO;
      at += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // A write error may surface only at close, so its result counts too, but an earlier error is
    // kept as the one to report.
    if (fd >= 0 && ::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
      // The destructor doesn't run when a constructor throws, so the folder has to be removed
      // here.
      remove();
      throw SystemError("cannot write the solvers' copy of " + name + ": " + std::strerror(error));
    }
  }
  ~PrivateCopy() { remove(); }
  PrivateCopy(const PrivateCopy&) = delete;
  PrivateCopy& operator=(const PrivateCopy&) = delete;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  void remove() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

}  // namespace

Solved solve_kernel(const catalog::Kernel& k, const std::filesystem::path& dir, const prover::Proof& p,
                    const smt::Options& o) {
  Solved out{p, p.verdict, "", {}, {}, {}};
  const std::filesystem::path lib = dir / k.library();
  std::error_code ec;
  // Without a library file there is nothing to confirm or replay, so our prover's verdict stands
  // as it came.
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
  // A "differs" survives only if the replay made the call and saw different bits. Otherwise it
  // drops to cannot_prove, with a reason that tells a failed call from one that gave the
  // definition's bits.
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

Solved solve_bytes(const catalog::Kernel& k, std::span<const std::uint8_t> bytes, const prover::Proof& p,
                   const smt::Options& o) {
  // The file is named k.library() because solve_kernel looks for that name in the folder. The copy
  // must outlive that call, as both the solvers and the replay read from it.
  const PrivateCopy copy(k.library(), bytes);
  return solve_kernel(k, copy.dir(), p, o);
}

std::optional<std::vector<smt::Solver>> parse_solvers(const std::string& t, std::string& error) {
  std::vector<smt::Solver> out;
  // An empty list is a valid answer here; only nullopt means an error.
  if (t == "none") return out;
  if (t == "built") {
    for (smt::Solver s : smt::kSolvers) {
      if (smt::built_with(s)) out.push_back(s);
    }
    return out;
  }
  // Either order of the pair gives the same list, z3 first.
  if (t == "z3" || t == "z3,cvc5" || t == "cvc5,z3") out.push_back(smt::Solver::z3);
  if (t == "cvc5" || t == "z3,cvc5" || t == "cvc5,z3") out.push_back(smt::Solver::cvc5);
  if (out.empty()) {
    error = "--solvers takes z3,cvc5, z3, cvc5, built or none, not '" + excerpt(t, 48) +
            "'";  // escaped where shown
    return std::nullopt;
  }
  // A solver asked for by name must be in this build, whereas "built" quietly leaves out those
  // that are not.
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
  // The count is rebuilt from the combined verdicts, since a row's verdict may change below.
  pack.proven = 0;
  for (prover::PackProof::Row& row : pack.rows) {
    out.push_back(solve_kernel(*row.kernel, pack.dir, row.proof, o));
    const Solved& s = out.back();
    if (s.verdict != row.proof.verdict || !s.why.empty()) {
      row.proof.verdict = s.verdict;
      // The address and instruction belonged to the reason being replaced, so they are cleared
      // with it. With no new reason, the row keeps its old one and its location.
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

std::string witness_summary(const catalog::Kernel& k, const Solved& s) {
  if (s.verdict != prover::Verdict::differs || !s.c.witness) return "";
  const smt::Witness& w = *s.c.witness;
  return element_name(k, w.element.first, w.element.second) + ": the library gives " +
         hex(s.replayed.library) + " where the definition gives " + hex(s.replayed.model) +
         ", on an input found by " + shown(w.found_by);
}

namespace {

// The elements our comparison left undecided that every solver asked
// confirmed, the first eight by name.
std::string closed_list(const catalog::Kernel& k, const std::vector<smt::Element>& closed) {
  // With ten elements, eight are named and "and 2 more" follows.
  if (closed.empty()) return "";
  constexpr std::size_t kNamed = 8;
  std::string out = "; confirmed by the solvers alone:";
  for (std::size_t i = 0; i < closed.size() && i < kNamed; ++i)
    out += (i ? ", " : " ") + element_name(k, closed[i].first, closed[i].second);
  if (closed.size() > kNamed) out += " and " + std::to_string(closed.size() - kNamed) + " more";
  return out;
}

}  // namespace

std::string solved_lines(const catalog::Kernel& k, const Solved& s) {
  std::string out;
  // A non-empty summary also guarantees that the witness exists, which the dereference in this
  // block depends on.
  if (const std::string summary = witness_summary(k, s); !summary.empty()) {
    out += "    " + summary + ":\n" + input_lines(k, *s.c.witness) + "    shown by:\n      kpack call";
    for (const std::string& arg : s.call) out += " " + shown(repeats(arg));
    out += '\n';
  }
  // This is our prover's own verdict, not the combined one, so the line shows what each party said
  // separately.
  out += std::string("    prover ") + prover::to_string(s.ours.verdict);
  for (smt::Solver v : smt::kSolvers) {
    // The reports are indexed by the solver's enum value, so the enum and this array must stay in
    // step.
    const smt::SolverReport& r = s.c.solver[static_cast<int>(v)];
    char ms[48] = "";
    if (r.answer != smt::Answer::not_run) std::snprintf(ms, sizeof ms, ", %.0f ms", r.ms);
    out += std::string("; ") + smt::name(v) + " " + smt::to_string(r.answer) +
           (r.why.empty() ? "" : " (" + shown(r.why) + ")") + ms;
  }
  out += closed_list(k, s.c.closed);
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
  // The fields below describe a difference that the replay confirmed; for any other outcome the
  // row ends here without them.
  if (s.verdict != prover::Verdict::differs || !s.c.witness) return;
  const smt::Witness& w = *s.c.witness;
  nlohmann::ordered_json in = nlohmann::ordered_json::object();
  for (std::uint32_t slot = 1; slot <= k.arity(); ++slot) {
    if (!k.slot(slot).read()) continue;
    nlohmann::ordered_json v = nlohmann::ordered_json::array();
    // Every element is written, zeros included, unlike the text report, which lists only the
    // elements in the witness.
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

std::string solvers_lacking() {
  // If either solver is missing, the line names both, so the reader also sees which one is
  // present.
  if (smt::built_with(smt::Solver::z3) && smt::built_with(smt::Solver::cvc5)) return "";
  return "solvers: " + smt::version(smt::Solver::z3) + ", " + smt::version(smt::Solver::cvc5) + '\n';
}

nlohmann::ordered_json solvers_built() {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (smt::Solver v : smt::kSolvers) out[smt::name(v)] = smt::built_with(v);
  return out;
}

}  // namespace kp::checker
