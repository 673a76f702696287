/*
 * Turns kernel results into table rows, a summary line and a JSON report, and packs one result
 * into a bounded CBOR record that can be unpacked again. A single builder, raw_json, makes both
 * JSON forms: escaped for the report, raw for the record, which from_json reads back key by key,
 * so a field added to the record must be handled in both. encode_record cuts the long texts of a
 * copy before it encodes, and falls back to a bare failed result if the bytes still exceed the
 * capacity. Texts stay raw inside a record and are escaped only when a report is made from the
 * decoded result.
 */
#include "report.h"

#include <cstdint>
#include <cstdio>
#include <sstream>

#include "checker/sandbox.h"
#include "checker/solved.h"
#include "checker/values.h"
#include "text/text.h"

namespace kp::checker {
namespace {

std::string shown(const std::string& text) { return text::printable(text, SIZE_MAX); }

// ---- records -----------------------------------------------------------------

// Every string a result holds that may carry a library's or a file's bytes,
// with the share of a record it may take: a stage's inputs a larger one.
template <class Result, class Fn>
void each_text(Result& r, Fn&& fn) {
  // The flag given to fn is true for a text that gets the larger share. The kernel's name and the
  // solvers' JSON fields are not visited, so encode_record does not shorten them.
  fn(r.error, false);
  fn(r.proof.verdict, false);
  fn(r.proof.why, false);
  fn(r.proof.solved_lines, true);
  for (auto& s : r.stages) {
    fn(s.note, false);
    if (!s.failure) continue;
    fn(s.failure->what, false);
    fn(s.failure->text, false);
    fn(s.failure->end, false);
    fn(s.failure->inputs, true);
  }
}

// The texts' shares: 19 short texts at 1/64 and 4 inputs and the solvers'
// lines at 1/8 of a record leave a twentieth of it for the keys and numbers
// (a few hundred bytes) and the solvers' JSON fields (a few hundred bytes,
// or, with a witness, 12 bytes for each input element and its call: at
// most about 100 KiB, 4096 elements, of which a result this full has no
// room for, and fails with the reason).
constexpr std::size_t kShortShare = 64, kInputsShare = 8;
constexpr std::size_t kExcerptTail = 32;  // what excerpt() adds to say the length

// The report's per-kernel fields of the solvers, as kpack prove gives them:
// their `solvers` object ("not run" each when they were not asked), and a
// witness and its `call`. Already escaped where they were made.
void solver_fields(nlohmann::ordered_json& j, const ProofResult& p) {
  if (p.solved && p.solved_fields.is_object()) {
    // Merges into the top level of j, where a key already present would be overwritten; the
    // solvers' field names must therefore differ from those raw_json sets.
    for (const auto& [key, value] : p.solved_fields.items()) j[key] = value;
    return;
  }
  j["solvers"] = nlohmann::ordered_json::object();
  for (prover::smt::Solver s : prover::smt::kSolvers)
    j["solvers"][prover::smt::name(s)] = prover::smt::to_string(prover::smt::Answer::not_run);
}

nlohmann::ordered_json raw_json(const KernelResult& r, bool escaped) {
  const auto text = [escaped](const std::string& t) { return escaped ? shown(t) : t; };
  nlohmann::ordered_json j;
  j["kernel"] = r.name;
  j["present"] = r.present;
  // These two are computed for readers of the report. from_json skips them, because the decoded
  // result works them out again from its own fields.
  j["passed"] = r.passed();
  j["tested"] = r.tested();
  j["tests_only"] = r.tests_only;
  if (!r.error.empty()) j["error"] = text(r.error);
  nlohmann::ordered_json stages = nlohmann::ordered_json::object();
  for (Stage s : kStages) {
    const StageResult& sr = r.stage(s);
    nlohmann::ordered_json js;
    js["ran"] = sr.ran;
    js["passed"] = sr.passed;
    js["total"] = sr.total;
    if (!sr.note.empty()) js["note"] = text(sr.note);
    if (sr.failure) {
      const Failure& f = *sr.failure;
      nlohmann::ordered_json jf{{"what", text(f.what)}, {"text", text(f.text)}, {"inputs", text(f.inputs)}};
      if (!f.end.empty()) jf["end"] = text(f.end);
      // index is read on the strength of slot alone, so whoever sets slot must set index as well.
      // Without a slot, expected and actual are left out too.
      if (f.slot) {
        jf["slot"] = *f.slot;
        jf["index"] = *f.index;
        jf["expected"] = f.expected;
        jf["actual"] = f.actual;
      }
      js["failure"] = jf;
    }
    stages[std::string(to_string(s))] = js;
  }
  j["stages"] = stages;
  // nlohmann makes an object of a list whose elements are all pairs starting with a string, so
  // this one pair gives an object with the key "ran".
  nlohmann::ordered_json proof{{"ran", r.proof.ran}};
  if (r.proof.ran) {
    proof["verdict"] = text(r.proof.verdict);
    proof["instructions"] = r.proof.instructions;
    if (!r.proof.why.empty()) proof["why"] = text(r.proof.why);
  }
  // Only the record keeps the solvers' lines and fields, under one key whose presence tells
  // from_json to set solved. The report form gets the fields at the top level instead.
  if (!escaped && r.proof.solved)
    proof["solved"] = {{"lines", r.proof.solved_lines}, {"fields", r.proof.solved_fields}};
  j["proof"] = proof;
  if (escaped) solver_fields(j, r.proof);
  return j;
}

Failure failure_from(const nlohmann::ordered_json& jf) {
  Failure f{.what = jf.at("what").get<std::string>(),
            .text = jf.at("text").get<std::string>(),
            .inputs = jf.at("inputs").get<std::string>()};
  // operator[] on a const json must not be given a missing key, so each optional key is tested
  // with contains() first. Required keys go through at(), which throws, and decode_record turns
  // that into a SystemError.
  if (jf.contains("end")) f.end = jf["end"].get<std::string>();
  if (jf.contains("slot")) {
    f.slot = jf["slot"].get<std::size_t>();
    f.index = jf["index"].get<std::size_t>();
    f.expected = jf["expected"].get<std::uint32_t>();
    f.actual = jf["actual"].get<std::uint32_t>();
  }
  return f;
}

KernelResult from_json(const nlohmann::ordered_json& j) {
  KernelResult r;
  r.name = j.at("kernel").get<std::string>();
  r.present = j.at("present").get<bool>();
  r.tests_only = j.at("tests_only").get<bool>();
  if (j.contains("error")) r.error = j["error"].get<std::string>();
  for (Stage s : kStages) {
    // Every stage must be there, even one that did not run: raw_json writes them all, so a missing
    // one means the bytes are no valid record.
    const nlohmann::ordered_json& js = j.at("stages").at(std::string(to_string(s)));
    StageResult& sr = r.stage(s);
    sr.ran = js.at("ran").get<bool>();
    sr.passed = js.at("passed").get<std::size_t>();
    sr.total = js.at("total").get<std::size_t>();
    if (js.contains("note")) sr.note = js["note"].get<std::string>();
    if (js.contains("failure")) sr.failure = failure_from(js["failure"]);
  }
  const nlohmann::ordered_json& jp = j.at("proof");
  r.proof.ran = jp.at("ran").get<bool>();
  if (r.proof.ran) {
    r.proof.verdict = jp.at("verdict").get<std::string>();
    r.proof.instructions = jp.at("instructions").get<std::size_t>();
    if (jp.contains("why")) r.proof.why = jp["why"].get<std::string>();
    if (jp.contains("solved")) {
      r.proof.solved = true;
      r.proof.solved_lines = jp["solved"].at("lines").get<std::string>();
      r.proof.solved_fields = jp["solved"].at("fields");
    }
  }
  return r;
}

// ---- text ----------------------------------------------------------------------

std::string cell(const StageResult& r, Stage s) {
  if (!r.ran) return "-";
  // The order of these tests matters: a recorded end takes precedence over any count, and a
  // failure with a total of 0 must be caught before the "none" case below.
  if (r.failure && !r.failure->end.empty()) return r.failure->end;
  if (r.failure && r.total == 0) return r.failure->what == "model" ? "no model" : "FAIL";
  // The random stage shows where it failed instead of a ratio: a total of 17 with a failure gives
  // "FAIL at 17", while another stage with 5 passed of 6 gives "5/6 FAIL".
  if (r.failure && s == Stage::random) return "FAIL at " + std::to_string(r.total);
  if (r.total == 0) return "none";
  return std::to_string(r.passed) + "/" + std::to_string(r.total) + (r.failure ? " FAIL" : "");
}

std::string proof_cell(const ProofResult& p) {
  if (!p.ran) return "-";
  // Any verdict other than proven or "differs" falls under NOT PROVEN; report_row prints the
  // verdict itself on a line below the row.
  return p.proven() ? "proven" : p.verdict == "differs" ? "DIFFERS" : "NOT PROVEN";
}

void failure_lines(std::string& out, std::string_view what, const Failure& f) {
  out += "    " + std::string(what) + ": " + shown(f.what) + ": " + shown(f.text) + '\n';
  if (f.inputs.empty()) return;
  out += "      inputs:\n";
  // Split first and escaped line by line, so that each line gets its own indent. A trailing
  // newline in the inputs adds no empty line.
  std::istringstream in(f.inputs);
  for (std::string l; std::getline(in, l);) out += "      " + shown(l) + '\n';
}

}  // namespace

std::string report_head() {
  char line[160];
  // The widths must match those in report_row, and the four stage headings must stand in the order
  // of kStages, which fills the cells there.
  std::snprintf(line, sizeof line, "%-16s %-13s %-13s %-13s %-13s %-12s %s\n", "kernel", "contract", "cases",
                "random", "golden", "proof", "result");
  return line;
}

std::string report_row(const KernelResult& r) {
  // Holds one piece of the row at a time, so its size bounds a cell and not the whole row;
  // snprintf cuts a longer piece instead of overrunning.
  char line[200];
  if (!r.present) {
    std::snprintf(line, sizeof line, "%-16s %s\n", r.name.c_str(), "MISSING");
    return line;
  }
  std::snprintf(line, sizeof line, "%-16s", r.name.c_str());
  std::string out = line;
  for (Stage s : kStages) {
    std::snprintf(line, sizeof line, " %-13s", cell(r.stage(s), s).c_str());
    out += line;
  }
  std::snprintf(line, sizeof line, " %-12s %s\n", proof_cell(r.proof).c_str(), r.passed() ? "pass" : "FAIL");
  out += line;
  if (!r.error.empty()) out += "    " + shown(r.error) + '\n';
  for (Stage s : kStages) {
    if (const std::optional<Failure>& f = r.stage(s).failure) failure_lines(out, to_string(s), *f);
  }
  // A proof that did not run shows only "-" in its cell, and a proven one needs no reason, so
  // neither gets a line here.
  if (r.proof.ran && !r.proof.proven()) {
    out += "    proof: " + shown(r.proof.verdict) + (r.proof.why.empty() ? "" : ": " + shown(r.proof.why)) +
           '\n';
  }
  // Escaped where they were made, each line again here (one cut to fit its
  // record ends where it was cut).
  if (r.proof.solved) {
    std::istringstream in(r.proof.solved_lines);
    for (std::string l; std::getline(in, l);) out += shown(l) + '\n';
  }
  return out;
}

namespace {

// "z3 and cvc5"
std::string solver_names(const Report& rep) {
  // The result is empty for a run without solvers; report_summary tests for that first and words
  // it differently.
  std::string out;
  for (prover::smt::Solver s : rep.solvers)
    out += (out.empty() ? "" : " and ") + std::string(prover::smt::name(s));
  return out;
}

}  // namespace

std::string report_summary(const Report& rep) {
  std::string out = rep.ok() ? "PASS" : "FAIL";
  out += rep.tests_only ? " (tests only, not proven)" : "";
  out += ": " + count(rep.kernels.size(), "kernel") + " in " + shown(rep.dir.string()) + ": " +
         std::to_string(rep.passed) + " passed, " + std::to_string(rep.failed) + " failed, " +
         std::to_string(rep.missing) + " missing";
  // Names the kind of run and not its outcome, so a line that starts with FAIL carries these words
  // too.
  out += rep.tests_only ? "; tested only" : "; tested and proven";
  if (!rep.tests_only)
    out += rep.solvers.empty() ? "; solvers not run" : "; proofs checked by " + solver_names(rep);
  if (rep.random) out += "; " + count(rep.trials, "random trial") + " each";
  if (rep.golden) out += "; golden vectors from " + shown(rep.golden_file.string());
  return out + '\n';
}

// For readers only: with its texts escaped and the solvers' results moved, this form must not be
// stored as a record.
nlohmann::ordered_json to_json(const KernelResult& r) { return raw_json(r, true); }

nlohmann::ordered_json report_json(const Report& rep) {
  nlohmann::ordered_json j;
  j["dir"] = shown(rep.dir.string());
  j["golden"] = shown(rep.golden_file.string());
  j["trials"] = rep.trials;
  j["seed"] = rep.seed;
  j["tests_only"] = rep.tests_only;
  j["solvers"] = nlohmann::ordered_json::array();
  for (prover::smt::Solver s : rep.solvers) j["solvers"].push_back(prover::smt::name(s));
  j["solvers_built"] = solvers_built();
  j["kernels"] = nlohmann::ordered_json::array();
  for (const KernelResult& r : rep.kernels) j["kernels"].push_back(to_json(r));
  // As in the text summary, "verdict" depends on tests_only alone; "ok" tells whether the run
  // succeeded.
  j["summary"] = {{"kernels", rep.kernels.size()},
                  {"passed", rep.passed},
                  {"failed", rep.failed},
                  {"missing", rep.missing},
                  {"verdict", rep.tests_only ? "tested only" : "tested and proven"},
                  {"ok", rep.ok()}};
  return j;
}

std::string encode_record(const KernelResult& result, std::size_t capacity) {
  // Works on a copy, so the caller's result keeps its full texts.
  KernelResult r = result;
  each_text(r, [capacity](std::string& t, bool inputs) {
    // With kRecordBytes, 262112, a short text may take 262112 / 64 = 4095 bytes and an inputs text
    // 262112 / 8 = 32764.
    const std::size_t share = capacity / (inputs ? kInputsShare : kShortShare);
    // The tail is reserved so that the excerpt with its length note stays within the share: 4095 -
    // 32 = 4063. At a capacity of 1024 the short share is 16, and the unsigned subtraction would
    // wrap to a huge limit, hence the 0.
    if (t.size() > share) t = excerpt(t, share > kExcerptTail ? share - kExcerptTail : 0);
  });
  // CBOR stores a string as its length and raw bytes, so bytes that are not UTF-8 pass through,
  // where a JSON dump would throw by default, and escaping cannot swell a text past its share.
  std::vector<std::uint8_t> bytes = nlohmann::ordered_json::to_cbor(raw_json(r, false));
  if (bytes.size() > capacity) {
    // Not for any result of today's stages; should one come, the kernel
    // fails with the reason, and the run goes on.
    KernelResult failed;
    // Starts from an empty result, so the name is the one text of open length left. It can still
    // be too long for a small capacity, hence the second check below.
    failed.name = r.name;
    failed.present = r.present;
    failed.tests_only = r.tests_only;
    failed.error = "its result needs " + std::to_string(bytes.size()) + " bytes, more than the " +
                   std::to_string(capacity) + " of a record";
    bytes = nlohmann::ordered_json::to_cbor(raw_json(failed, false));
    if (bytes.size() > capacity)
      throw SystemError("a result record of " + std::to_string(capacity) +
                        " bytes is too small for any result");
  }
  // The string is a byte container and may hold zeros, so it must be passed on with its length.
  return std::string(bytes.begin(), bytes.end());
}

KernelResult decode_record(std::string_view record) {
  try {
    // from_cbor is strict by default and rejects trailing bytes, so the view must span exactly the
    // encoded bytes and not a larger buffer that holds them.
    return from_json(nlohmann::ordered_json::from_cbor(record));
  } catch (const nlohmann::json::exception& e) {
    throw SystemError(std::string("a result record cannot be read: ") + e.what());
  }
}

}  // namespace kp::checker
