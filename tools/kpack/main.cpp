// kpack: list the pack's kernels, verify any folder of kernel libraries
// against the pack's definition, call one kernel by hand, and write the
// golden vectors.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <system_error>

#include "catalog/catalog.h"
#include "catalog/manifest.h"
#include "bits/bits.h"
#include "checker/contract.h"
#include "checker/sandbox.h"
#include "elf/text.h"
#include "golden.h"
#include "host/host.h"
#include "paths.h"
#include "prove.h"
#include "values.h"
#include "verify.h"

namespace kp::kpack {
namespace {

// Exit statuses, the same for every command: everything passed; a kernel
// failed or is missing; the command line or a file it names is unusable.
constexpr int kPass = 0;
constexpr int kFail = 1;
constexpr int kUsage = 2;

int fail(const std::string& command, const std::string& why, int code = kUsage) {
  std::cerr << "kpack " << command << ": " << elf::printable(why, 400) << '\n';
  return code;
}

// What a folder holds under a library's name, without following it into a
// loop or throwing.
const char* presence(const std::filesystem::path& file) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(file, ec);
  if (st.type() == std::filesystem::file_type::regular) return "present";
  if (st.type() == std::filesystem::file_type::not_found) return "MISSING";
  return "NOT A FILE";
}

// ---- list ------------------------------------------------------------------

int list(const std::optional<std::filesystem::path>& dir, bool json) {
  if (json) {
    std::cout << catalog::manifest_json();
    return 0;
  }
  std::size_t present = 0;
  for (const catalog::Kernel& k : catalog::kernels()) {
    std::cout << k.name;
    if (k.import) std::cout << "  (calls " << k.import->symbol << "@" << k.import->version << ")";
    if (dir) {
      const std::string_view here = presence(*dir / k.library());
      present += here == "present";
      std::cout << "  " << here;
    }
    std::cout << '\n';
    for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
      const catalog::Slot& s = k.slot(slot);
      char line[160];
      std::snprintf(
          line, sizeof line, "  %2zu %-14.*s %-8.*s %-7.*s %5u  %-9s%s\n", slot, int(s.name.size()),
          s.name.data(), int(catalog::to_string(s.role).size()), catalog::to_string(s.role).data(),
          int(catalog::to_string(s.type).size()), catalog::to_string(s.type).data(), s.count,
          s.aligned ? "aligned" : "any",
          s.has_nan_rule() ? (s.nan == catalog::NanBits::exact ? "NaN bits exact" : "NaN bits open") : "");
      std::cout << line;
    }
  }
  if (dir) {
    std::cout << present << " of " << catalog::kernels().size() << " kernel libraries in "
              << elf::printable(dir->string()) << '\n';
  }
  return 0;
}

// ---- verify ----------------------------------------------------------------

struct VerifyArgs {
  std::optional<std::filesystem::path> dir;
  std::size_t trials = 1000;
  std::optional<std::string> golden;
  std::vector<std::string> only;
  std::vector<std::string> skip;
  std::uint64_t seed = 0x6B706B76u;
  unsigned timeout = 600;
  bool json = false;
};

std::string cell(const StageResult& r, Stage s) {
  if (!r.ran) return "-";
  if (r.failure && !r.failure->end.empty()) return r.failure->end;
  if (r.failure && r.total == 0) return r.failure->what == "model" ? "no model" : "FAIL";
  if (r.failure && s == Stage::random) return "FAIL at " + std::to_string(r.total);
  if (r.total == 0) return "none";
  return std::to_string(r.passed) + "/" + std::to_string(r.total) + (r.failure ? " FAIL" : "");
}

void print_row(const KernelResult& r) {
  char line[200];
  if (!r.present) {
    std::snprintf(line, sizeof line, "%-16s %s\n", r.name.c_str(), "MISSING");
    std::cout << line;
    return;
  }
  std::snprintf(line, sizeof line, "%-16s", r.name.c_str());
  std::cout << line;
  for (Stage s : kStages) {
    std::snprintf(line, sizeof line, " %-13s", cell(r.stage(s), s).c_str());
    std::cout << line;
  }
  std::cout << ' ' << (r.passed() ? "pass" : "FAIL") << '\n';
  if (!r.error.empty()) std::cout << "    " << elf::printable(r.error, SIZE_MAX) << '\n';
  for (Stage s : kStages) {
    const StageResult& sr = r.stage(s);
    if (!sr.failure) continue;
    std::cout << "    " << to_string(s) << ": " << elf::printable(sr.failure->what, SIZE_MAX) << ": "
              << elf::printable(sr.failure->text, SIZE_MAX) << '\n';
    if (!sr.failure->inputs.empty()) {
      std::cout << "      inputs:\n";
      std::istringstream in(sr.failure->inputs);
      for (std::string l; std::getline(in, l);) std::cout << "      " << elf::printable(l, SIZE_MAX) << '\n';
    }
  }
}

// A kernel that the golden file leaves out fails its golden stage: a file
// without its vectors verifies nothing about it.
void require_golden(KernelResult& r, const catalog::Kernel& k, const std::vector<GoldenCase>& golden,
                    const std::string& file) {
  StageResult& g = r.stage(Stage::golden);
  if (!g.ran || g.failure) return;
  if (const std::optional<std::string> gap = golden_gap(golden, k)) {
    g.failure = Failure{.what = excerpt(file, 160), .text = *gap};
  }
}

// What a verify run is, from its arguments: the options, the kernels and
// the golden file read. Returns the exit status when the arguments cannot
// be used, nullopt when the run can go ahead.
struct VerifyPlan {
  VerifyOptions options;
  std::vector<const catalog::Kernel*> kernels;
  std::string golden_file;
};

std::optional<int> plan_verify(const VerifyArgs& a, VerifyPlan& plan) {
  VerifyOptions& o = plan.options;
  std::vector<const catalog::Kernel*>& kernels = plan.kernels;
  o.dir = a.dir ? *a.dir : default_plugin_dir();
  o.trials = a.trials;
  o.seed = a.seed;
  o.timeout_seconds = a.timeout;
  for (const std::string& name : a.skip) {
    const std::optional<Stage> s = stage_named(name);
    if (!s) return fail("verify", "no stage '" + excerpt(name) + "' to skip (stages: " + stage_list() + ")");
    o.skip(*s);
  }
  for (const std::string& name : a.only) {
    const catalog::Kernel* k = catalog::find(name);
    if (k == nullptr) return fail("verify", "unknown kernel '" + excerpt(name) + "'");
    kernels.push_back(k);
  }
  if (kernels.empty()) {
    for (const catalog::Kernel& k : catalog::kernels()) kernels.push_back(&k);
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(o.dir, ec)) {
    return fail("verify", "no kernel folder " + excerpt(o.dir.string(), 160), kFail);
  }
  if (o.runs(Stage::golden)) {
    plan.golden_file = a.golden ? *a.golden : default_golden_file().string();
    try {
      o.golden = read_golden_file(plan.golden_file);
    } catch (const GoldenError& e) {
      return fail("verify", e.what());
    }
  }
  return std::nullopt;
}

// Progress on stderr while kernels are verified, on a terminal only: one
// line, rewritten as the work advances (the kernel's number, its stage's
// number among those run, and the stage's own count when it tells one),
// and cleared before the kernel's row. Elsewhere (a log, a pipe) nothing,
// so that a log holds the table alone. The table on stdout is flushed
// before each progress line, so that the two never interleave.
class Progress {
 public:
  Progress(std::size_t kernels, const VerifyOptions& o)
      : kernels_(kernels), tty_(::isatty(STDERR_FILENO) == 1), options_(o) {
    for (Stage s : kStages) stages_ += o.runs(s);
  }

  void begin(const catalog::Kernel&) { ++at_; }
  void stage(std::string_view kernel, Stage stage, std::size_t done, std::size_t total) {
    if (!tty_) return;
    // The stage's number among those run; a stage left out (the audits
    // read the library whatever is skipped) shows as reading.
    std::size_t number = 0;
    for (Stage s : kStages) {
      number += options_.runs(s);
      if (s == stage) break;
    }
    const std::string_view now = options_.runs(stage) ? to_string(stage) : "reading";
    char counts[64] = "";
    if (total > 1) std::snprintf(counts, sizeof counts, " %zu/%zu", done, total);
    std::cout.flush();
    std::fprintf(stderr, "\r\033[K[%2zu/%zu] %.*s: stage %zu/%zu %.*s%s", at_, kernels_, int(kernel.size()),
                 kernel.data(), options_.runs(stage) ? number : 0, stages_, int(now.size()), now.data(),
                 counts);
    std::fflush(stderr);
  }
  void end(const KernelResult&) {
    if (!tty_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
  }
  ProgressFn callback() {
    return [this](std::string_view kernel, Stage s, std::size_t done, std::size_t total) {
      stage(kernel, s, done, total);
    };
  }

 private:
  std::size_t kernels_;
  bool tty_;
  const VerifyOptions& options_;
  std::size_t stages_ = 0;
  std::size_t at_ = 0;
};

struct Tally {
  std::size_t passed = 0, failed = 0, missing = 0;
  void add(const KernelResult& r) {
    if (!r.present) {
      ++missing;
    } else if (r.passed()) {
      ++passed;
    } else {
      ++failed;
    }
  }
  bool ok() const { return failed == 0 && missing == 0; }
};

// The columns of print_row: the kernel, each stage, the result.
void print_table_head() {
  char cell[32];
  std::snprintf(cell, sizeof cell, "%-16s", "kernel");
  std::cout << cell;
  for (Stage s : kStages) {
    std::snprintf(cell, sizeof cell, " %-13.*s", int(to_string(s).size()), to_string(s).data());
    std::cout << cell;
  }
  std::cout << " result\n";
}

void print_summary(const VerifyPlan& plan, const Tally& t) {
  const VerifyOptions& o = plan.options;
  std::cout << (t.ok() ? "PASS" : "FAIL") << ": " << plan.kernels.size() << " kernels in "
            << elf::printable(o.dir.string()) << ": " << t.passed << " passed, " << t.failed << " failed, "
            << t.missing << " missing";
  if (o.runs(Stage::random)) std::cout << "; " << o.trials << " random trials each";
  if (o.runs(Stage::golden)) std::cout << "; golden vectors from " << elf::printable(plan.golden_file);
  std::cout << '\n';
}

void print_json(const VerifyPlan& plan, const std::vector<KernelResult>& results, const Tally& t) {
  const VerifyOptions& o = plan.options;
  nlohmann::ordered_json j;
  j["dir"] = elf::printable(o.dir.string(), SIZE_MAX);
  j["golden"] = elf::printable(plan.golden_file, SIZE_MAX);
  j["trials"] = o.trials;
  j["seed"] = o.seed;
  j["kernels"] = nlohmann::ordered_json::array();
  for (const KernelResult& r : results) j["kernels"].push_back(to_json(r));
  j["summary"] = {{"kernels", results.size()},
                  {"passed", t.passed},
                  {"failed", t.failed},
                  {"missing", t.missing},
                  {"ok", t.ok()}};
  std::cout << j.dump(2) << '\n';
}

int verify(const VerifyArgs& a) {
  VerifyPlan plan;
  if (const std::optional<int> refused = plan_verify(a, plan)) return *refused;
  const VerifyOptions& o = plan.options;
  Progress progress(plan.kernels.size(), o);
  if (!a.json) print_table_head();
  std::vector<KernelResult> results;
  Tally tally;
  verify_kernels(
      plan.kernels, o, [&](const catalog::Kernel& k) { progress.begin(k); }, progress.callback(),
      [&](const catalog::Kernel& kernel, KernelResult& r) {
        const catalog::Kernel* k = &kernel;
        if (o.runs(Stage::golden)) require_golden(r, *k, o.golden, plan.golden_file);
        tally.add(r);
        progress.end(r);
        if (!a.json) {
          print_row(r);
          std::cout.flush();
        }
        results.push_back(std::move(r));
      });
  if (a.json) {
    print_json(plan, results, tally);
  } else {
    print_summary(plan, tally);
  }
  return tally.ok() ? kPass : kFail;
}

// ---- call ------------------------------------------------------------------

int call(const std::string& name, const std::vector<std::string>& assignments,
         const std::optional<std::filesystem::path>& dir_arg, unsigned timeout) {
  const catalog::Kernel* k = catalog::find(name);
  if (k == nullptr) return fail("call", "unknown kernel '" + excerpt(name) + "' (see kpack list)");
  std::vector<Assignment> parsed;
  try {
    for (const std::string& text : assignments) parsed.push_back(parse_assignment(*k, text));
  } catch (const ValueError& e) {
    return fail("call", e.what());
  }
  const std::filesystem::path dir = dir_arg ? *dir_arg : default_plugin_dir();
  // Audited first; then called in a sandboxed child, never in kpack itself.
  const checker::TimeLimit limit = checker::TimeLimit::seconds_from_now(timeout);
  const checker::Audited lib = checker::audit_library(dir, *k, limit);
  if (const std::optional<std::string> refused = lib.refusal()) {
    return fail("call", "cannot load " + excerpt((dir / k->library()).string(), 160) + ": " + *refused,
                kFail);
  }
  host::Frame frame(*k);
  apply_assignments(frame, parsed);
  const CallOutcome outcome = call_sandboxed(lib.sealed, frame, limit);
  if (!outcome.status) return fail("call", std::string(k->name) + " " + outcome.failure, 1);
  const kernel_status status = *outcome.status;
  std::cout << k->name << " returned " << status << '\n';
  for (std::size_t slot = 1; slot <= k->arity(); ++slot) {
    const catalog::Slot& s = k->slot(slot);
    if (!s.written()) continue;
    for (std::size_t i = 0; i < s.count; ++i) {
      std::cout << s.name;
      if (s.count > 1) std::cout << '[' << i << ']';
      std::cout << " = " << bits::describe(frame.get(slot, i), s.type) << '\n';
    }
  }
  return status == 0 ? kPass : kFail;
}

// ---- golden ----------------------------------------------------------------

int golden(const std::optional<std::string>& out_path, const GenerateOptions& g) {
  const std::vector<GoldenCase> cases = generate_golden(g);
  if (out_path) {
    std::ofstream out(*out_path);
    if (!out) return fail("golden", "cannot write " + *out_path);
    write_golden(out, cases);
    if (!out.flush()) return fail("golden", "cannot write " + *out_path);
  } else {
    write_golden(std::cout, cases);
  }
  std::set<const catalog::Kernel*> kernels;
  for (const GoldenCase& c : cases) kernels.insert(c.kernel);
  std::cerr << "kpack golden: " << cases.size() << " vectors for " << kernels.size() << " kernels\n";
  return kPass;
}

// ---- the command line ----------------------------------------------------------

// A count or a seed: decimal digits only, so that "-1" cannot wrap to 2^64 - 1.
const CLI::Validator kWhole(
    [](std::string& text) -> std::string {
      if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) return {};
      return "takes a whole number of 0 or more, not '" + excerpt(text) + "'";
    },
    "N", "whole number");

// One line for a command line that does not parse, and status 2; help and
// --version print as CLI11 does, with status 0.
int parse_failure(const CLI::App& app, const CLI::ParseError& e) {
  if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
  std::cerr << "kpack: " << elf::printable(e.what(), 200) << " (see kpack --help)\n";
  return kUsage;
}

int run(int argc, char** argv) {
  CLI::App app{
      "kpack: list, verify, prove and call the kernels of the pack, and write the "
      "golden vectors (commands: list, verify, prove, call, golden; "
      "kpack COMMAND --help for each)"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "kpack " KPACK_VERSION " (golden format " +
                                        std::to_string(kGoldenVersion) +
                                        "; prove's solvers: " + solvers_built() + ")");

  std::optional<std::filesystem::path> list_dir;
  CLI::App* list_cmd = app.add_subcommand("list", "The kernels and their slots");
  list_cmd->add_option("--dir", list_dir, "Also say which libraries this folder holds");
  bool list_json = false;
  list_cmd->add_flag("--json", list_json, "Print the manifest (share/kernelpack/kernels.json)")
      ->excludes("--dir");

  VerifyArgs v;
  CLI::App* verify_cmd = app.add_subcommand(
      "verify",
      "Check every kernel library of a folder: contract, edge cases, random trials, golden vectors");
  verify_cmd->add_option(
      "--dir", v.dir,
      "Folder of kernel libraries (default: " + elf::printable(default_plugin_dir().string()) + ")");
  verify_cmd
      ->add_option("--trials", v.trials,
                   "Random trials per kernel (at most " + std::to_string(kMaxTrials) + ")")
      ->check(kWhole)
      ->check(CLI::Range(std::size_t{0}, kMaxTrials))
      ->capture_default_str();
  verify_cmd->add_option(
      "--golden", v.golden,
      "Golden vector file (default: " + elf::printable(default_golden_file().string()) + ")");
  verify_cmd->add_option("--only", v.only, "Only these kernels (comma-separated)")->delimiter(',');
  verify_cmd->add_option("--skip", v.skip, "Skip stages: " + stage_list())->delimiter(',');
  verify_cmd->add_option("--seed", v.seed, "Seed of the random trials")->check(kWhole)->capture_default_str();
  verify_cmd->add_option("--timeout", v.timeout, "Seconds a kernel's calls may take in all (0: no limit)")
      ->check(kWhole)
      ->capture_default_str();
  verify_cmd->add_flag("--json", v.json, "Print the results as JSON");

  std::string call_name;
  std::vector<std::string> call_values;
  std::optional<std::filesystem::path> call_dir;
  CLI::App* call_cmd = app.add_subcommand("call", "Call one kernel on given inputs and print its outputs");
  call_cmd->add_option("kernel", call_name, "Kernel name")->required();
  call_cmd->add_option("values", call_values,
                       "SLOT=VALUES: SLOT is a slot name, number or 'all'; VALUES is a list "
                       "1.5,-0,inf,nan:0x1,snan:0x2,0x3FC00000 (V*N repeats), all=V or rand:SEED");
  call_cmd->add_option("--dir", call_dir, "Folder of kernel libraries");
  unsigned call_timeout = 10;
  call_cmd->add_option("--timeout", call_timeout, "Seconds the call may take (0: no limit)")
      ->capture_default_str();

  std::optional<std::string> golden_out;
  GenerateOptions g;
  CLI::App* golden_cmd = app.add_subcommand(
      "golden", "Write the golden vectors from the reference models and the edge-case tables");
  golden_cmd->add_option("--out", golden_out, "File to write (default: standard output)");
  golden_cmd->add_option("--seed", g.seed, "Seed of the random vectors")
      ->check(kWhole)
      ->capture_default_str();

  ProveArgs pr;
  CLI::App* prove_cmd = app.add_subcommand(
      "prove", "Prove, from the machine code, that each library computes its definition for all inputs");
  prove_cmd->add_option("--dir", pr.dir, "Folder of kernel libraries");
  prove_cmd->add_option("--only", pr.only, "Only these kernels (comma-separated)")->delimiter(',');
  prove_cmd->add_option("--explain", pr.explain, "Print one output element's term beside the definition's");
  prove_cmd->add_flag("--json", pr.json, "Print the results as JSON");
  prove_cmd->add_option(
      "--solvers", pr.solvers,
      "Solvers that check each proof: z3,cvc5, z3, cvc5, built (those this build has) or none (the default)");
  prove_cmd->add_option("--smt-out", pr.smt_out, "Write each element's solver query to this folder");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return parse_failure(app, e);
  }
  try {
    if (list_cmd->parsed()) return list(list_dir, list_json);
    if (verify_cmd->parsed()) return verify(v);
    if (call_cmd->parsed()) return call(call_name, call_values, call_dir, call_timeout);
  } catch (const kp::checker::SystemError& e) {
    // kpack itself could not go on (no fork, no memory): not the kernel's fault.
    std::cerr << "kpack: " << elf::printable(e.what()) << '\n';
    return kUsage;
  }
  if (golden_cmd->parsed()) return golden(golden_out, g);
  if (prove_cmd->parsed()) return prove(pr);
  return kUsage;
}

}  // namespace
}  // namespace kp::kpack

int main(int argc, char** argv) {
  // Whatever kpack itself runs short of (memory, say) ends it with one line
  // and the usage status, never an abort, and never blamed on a kernel.
  try {
    return kp::kpack::run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "kpack: " << kp::elf::printable(e.what(), 300) << '\n';
    return kp::kpack::kUsage;
  }
}
