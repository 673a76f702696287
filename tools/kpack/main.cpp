// kpack: list the pack's kernels, verify and prove any folder of kernel
// libraries against the pack's definition, call one kernel by hand, and
// write the golden vectors. Verification is the checker's (checker/verify.h)
// and proof the prover's (prover/report.h): kpack reads the command line and
// prints what they report.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <set>
#include <sstream>
#include <system_error>

#include "bits/bits.h"
#include "catalog/catalog.h"
#include "catalog/manifest.h"
#include "checker/contract.h"
#include "checker/golden.h"
#include "checker/report.h"
#include "checker/sandbox.h"
#include "checker/values.h"
#include "checker/verify.h"
#include "elf/file.h"
#include "text/text.h"
#include "host/host.h"
#include "paths.h"
#include "progress.h"
#include "checker/solved.h"
#include "prover/report.h"

namespace kp::kpack {
namespace {

using checker::count;
using checker::excerpt;

// Exit statuses, the same for every command: everything passed; a kernel
// failed or is missing; the command line or a file it names is unusable.
constexpr int kPass = 0;
// Also the status when the kernel folder does not exist, a library is refused, or a sandboxed call
// gives no status: the kernels are at fault there, not the way the command was typed.
constexpr int kFail = 1;
constexpr int kUsage = 2;

// Every message of kpack's own: one line, "kpack COMMAND: why".
int fail(const std::string& command, const std::string& why, int code = kUsage) {
  // The whole reason is escaped here, so a newline in a name or path comes out as \x0A and the
  // message stays one line. The cut at 400 counts bytes before escaping.
  std::cerr << "kpack" << (command.empty() ? "" : " " + command) << ": " << text::printable(why, 400) << '\n';
  return code;
}

bool is_folder(const std::filesystem::path& dir) {
  // With an error_code the query does not throw: a path that is missing or cannot be examined just
  // counts as no folder. Links are followed, so a link to a folder passes.
  std::error_code ec;
  return std::filesystem::is_directory(dir, ec);
}

// The kernels named (every kernel when none is), or the unknown name.
std::optional<std::string> select(const std::vector<std::string>& names,
                                  std::vector<const catalog::Kernel*>& kernels) {
  // Names keep their command-line order and a repeated name is added twice. On an unknown name
  // `kernels` may already hold the earlier ones, so a caller must give up then, as verify and
  // prove do.
  for (const std::string& name : names) {
    const catalog::Kernel* k = catalog::find(name);
    if (k == nullptr) return "unknown kernel '" + excerpt(name) + "'";
    kernels.push_back(k);
  }
  // Tests the list, not `names`: prove may have put its --explain kernel in beforehand, and then
  // that kernel alone stays selected instead of the whole catalog.
  if (kernels.empty()) {
    for (const catalog::Kernel& k : catalog::kernels()) kernels.push_back(&k);
  }
  // Empty means success here; a value is the error text.
  return std::nullopt;
}

// ---- list ------------------------------------------------------------------

// What a folder holds under a library's name, as verify, prove and call see
// it: the one opener's look (a symbolic link, a FIFO, a directory or a file
// too large is refused there, and so here), never following a link.
std::string presence(const std::filesystem::path& dir, const catalog::Kernel& k) {
  const elf::LibraryBytes read = elf::read_library(dir / k.library());
  if (read.ok()) return "present";
  std::string why = read.fault;
  // The answer is read from the wording of the fault. "NAME does not exist" loses its "NAME "
  // prefix and then matches the test for MISSING; any other fault is shown as REFUSED. Rewording
  // that fault in the ELF reader would turn missing libraries into refused ones.
  if (why.starts_with(k.library() + " ")) why.erase(0, k.library().size() + 1);
  if (why.starts_with("does not exist")) return "MISSING";
  return "REFUSED: " + text::printable(why, 160);
}

std::string trimmed(std::string line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// Lays out one row of the slot table, header and data alike, so that the columns agree. The views
// need not end in NUL, hence the explicit lengths with %.*s. The fixed columns take 54 characters
// before the NaN column, well within the buffer; a field longer than its column pushes the rest
// right, and snprintf cuts a row at 199.
std::string slot_line(std::string_view number, std::string_view name, std::string_view role,
                      std::string_view type, std::string_view count, std::string_view align,
                      std::string_view nan) {
  char line[200];
  std::snprintf(line, sizeof line, "  %2.*s %-14.*s %-8.*s %-7.*s %5.*s  %-9.*s %.*s", int(number.size()),
                number.data(), int(name.size()), name.data(), int(role.size()), role.data(), int(type.size()),
                type.data(), int(count.size()), count.data(), int(align.size()), align.data(),
                int(nan.size()), nan.data());
  // The NaN column is empty for slots without a NaN rule, which would leave padding at the end of
  // the row.
  return trimmed(line) + '\n';
}

int list(const std::optional<std::filesystem::path>& dir, bool json) {
  // The manifest describes the catalog and no folder, so `dir` is not looked at; the command line
  // refuses --json together with --dir.
  if (json) {
    std::cout << catalog::manifest_json();
    return kPass;
  }
  if (dir && !is_folder(*dir))
    return fail("list", "no kernel folder " + checker::path_excerpt(dir->string()), kFail);
  std::cout << "kernel" << (dir ? "  library" : "") << '\n'
            << slot_line("#", "slot", "role", "type", "count", "alignment", "NaN bits");
  std::size_t present = 0;
  for (const catalog::Kernel& k : catalog::kernels()) {
    std::cout << k.name;
    if (k.import) std::cout << "  (calls " << k.import->symbol << "@" << k.import->version << ")";
    if (dir) {
      const std::string here = presence(*dir, k);
      // Adds 1 for the exact word "present"; MISSING and REFUSED libraries add nothing to the
      // total printed at the end.
      present += here == "present";
      std::cout << "  " << here;
    }
    std::cout << '\n';
    // Slots are numbered from 1 throughout, and these are the numbers `call` accepts in place of a
    // slot name.
    for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
      const catalog::Slot& s = k.slot(slot);
      const char* nan = !s.has_nan_rule() ? "" : s.nan == catalog::NanBits::exact ? "exact" : "open";
      std::cout << slot_line(std::to_string(slot), s.name, catalog::to_string(s.role),
                             catalog::to_string(s.type), std::to_string(s.count),
                             s.aligned ? "aligned" : "any", nan);
    }
  }
  if (dir) {
    const std::size_t n = catalog::kernels().size();
    std::cout << present << " of " << n << (n == 1 ? " kernel library" : " kernel libraries") << " in "
              << text::printable(dir->string()) << '\n';
  }
  return kPass;
}

// ---- verify ----------------------------------------------------------------

struct VerifyArgs {
  // Left empty when the option is not given; verify() then fills in the default folder and golden
  // file.
  std::optional<std::filesystem::path> dir;
  std::optional<std::string> golden;
  std::vector<std::string> only, skip;
  checker::VerifyOptions options;
  bool json = false;
};

// Completes the options in place (stages to skip, kernels, folder, golden file) before anything
// runs, so a misspelt stage or kernel ends the command with no output but the error. The checker
// then drives the printing through the events.
int verify(VerifyArgs& a) {
  checker::VerifyOptions& o = a.options;
  for (const std::string& name : a.skip) {
    const std::optional<checker::Stage> s = checker::stage_named(name);
    if (!s) {
      return fail("verify",
                  "no stage '" + excerpt(name) + "' to skip (stages: " + checker::stage_list() + ")");
    }
    o.skip(*s);
  }
  if (const std::optional<std::string> unknown = select(a.only, o.kernels)) return fail("verify", *unknown);
  o.dir = a.dir ? *a.dir : default_plugin_dir();
  o.golden_file = a.golden ? std::filesystem::path(*a.golden) : default_golden_file();
  // Built after the options are complete, since it takes them, and declared before the events,
  // whose lambdas refer to it during the whole run.
  Progress progress(o);
  checker::VerifyEvents events{
      // The table's head once the run is known to go ahead.
      .begin =
          [&](const catalog::Kernel&) {
            // begin() stands first in the condition so that it is called for each kernel even with
            // --json, where no table is printed. The head goes out when it returns 1.
            if (progress.begin() == 1 && !a.json) std::cout << checker::report_head();
          },
      .progress = progress.callback(),
      .done =
          [&](const checker::KernelResult& r) {
            progress.end();
            // Flushed so that a row appears as soon as its kernel is done, even when the output
            // goes to a pipe.
            if (!a.json) std::cout << checker::report_row(r) << std::flush;
          },
  };
  try {
    const checker::Report report = checker::verify(o, events);
    // The table's rows are already out at this point, so just the summary is left; JSON is printed
    // in one piece, from the finished report.
    std::cout << (a.json ? checker::report_json(report).dump(2) + '\n' : checker::report_summary(report));
    return report.ok() ? kPass : kFail;
  } catch (const checker::VerifyError& e) {
    // A missing folder means missing kernels, status 1; the other kinds of VerifyError count as
    // unusable input, status 2.
    return fail("verify", e.what(), e.kind == checker::VerifyError::Kind::no_folder ? kFail : kUsage);
  }
}

// ---- prove -----------------------------------------------------------------

struct ProveArgs {
  std::optional<std::filesystem::path> dir;
  std::vector<std::string> only;
  std::optional<std::string> explain;
  bool json = false;
  // prove() also compares this word itself: "built" keeps the solver step on even when the build
  // has no solver.
  std::string solvers = "built";  // checker/solved.h's parse_solvers: both, where the build has them
  std::optional<std::filesystem::path> smt_out;
};

// Checks all its arguments first, then proves the selected kernels, hands the proofs to the solver
// step if there is one, and prints both results side by side. Row i of the pack and entry i of
// `solved` belong to the same kernel; that pairing holds the output together.
int prove(const ProveArgs& a) {
  std::string bad;
  prover::smt::Options so;
  so.smt_out = a.smt_out;
  if (a.smt_out) {  // a folder this process can write, made when missing
    std::error_code ec;
    // The error code is not read: whether the folder was there before or was made now, the test
    // that follows decides.
    std::filesystem::create_directories(*a.smt_out, ec);
    // Creating files in a folder takes both write and search permission, hence W_OK and X_OK
    // together.
    if (!is_folder(*a.smt_out) || ::access(a.smt_out->c_str(), W_OK | X_OK) != 0)
      return fail("prove", "cannot write queries to " + checker::path_excerpt(a.smt_out->string()));
  }
  if (auto s = checker::parse_solvers(a.solvers, bad))
    so.solvers = *s;
  else
    return fail("prove", bad);
  std::vector<const catalog::Kernel*> kernels;
  const catalog::Kernel* explain = nullptr;
  if (a.explain) {
    explain = catalog::find(*a.explain);
    if (explain == nullptr) return fail("prove", "unknown kernel '" + excerpt(*a.explain) + "'");
    // With --explain alone, just that kernel is proved. With --only as well, the --only list
    // decides what is proved and `explain` is passed on separately.
    if (a.only.empty()) kernels.push_back(explain);
  }
  if (const std::optional<std::string> unknown = select(a.only, kernels)) return fail("prove", *unknown);
  const std::filesystem::path dir = a.dir ? *a.dir : default_plugin_dir();
  if (!is_folder(dir)) return fail("prove", "no kernel folder " + checker::path_excerpt(dir.string()), kFail);
  prover::PackProof pack = prover::prove_pack(dir, kernels, explain);
  // The solver step runs when there is a solver to ask, when queries are to be written even with
  // no solver to answer them, or when the word is "built". Otherwise `solved` stays empty and no
  // solver results are printed.
  const bool solving = !so.solvers.empty() || so.smt_out || a.solvers == "built";
  // True when at least one of the two solvers is not in this build; the table then ends with a
  // line giving the version text of both.
  const bool lacking = !prover::smt::built_with(prover::smt::Solver::z3) ||
                       !prover::smt::built_with(prover::smt::Solver::cvc5);
  const std::vector<checker::Solved> solved =
      solving ? checker::solve_pack(pack, so) : std::vector<checker::Solved>{};
  if (a.json) {
    nlohmann::ordered_json j = prover::proof_json(pack);
    // Bounded by `solved`, which is empty when the solver step was left out; the JSON then keeps
    // the plain proof rows.
    for (std::size_t i = 0; i < solved.size(); ++i)
      checker::solved_json(j["kernels"][i], *pack.rows[i].kernel, solved[i]);
    j["solvers_built"] = {{"z3", prover::smt::built_with(prover::smt::Solver::z3)},
                          {"cvc5", prover::smt::built_with(prover::smt::Solver::cvc5)}};
    std::cout << j.dump(2) << '\n';
  } else {
    std::cout << prover::proof_head();
    for (std::size_t i = 0; i < pack.rows.size(); ++i) {
      std::cout << prover::proof_row(pack.rows[i]);
      if (i < solved.size()) std::cout << checker::solved_lines(*pack.rows[i].kernel, solved[i]);
    }
    std::cout << prover::proof_summary(pack);
    if (lacking)
      std::cout << "solvers: " << prover::smt::version(prover::smt::Solver::z3) << ", "
                << prover::smt::version(prover::smt::Solver::cvc5) << '\n';
  }
  // Asked after solve_pack has been given the pack. The exit status rests on the pack alone;
  // `solved` is not consulted here.
  return pack.ok() ? kPass : kFail;
}

// ---- call ------------------------------------------------------------------

struct CallArgs {
  std::string name;
  std::vector<std::string> values;
  std::optional<std::filesystem::path> dir;
  unsigned timeout = 10;
};

// Runs in a fixed order: parse the values, audit the library, fill the frame, call in the sandbox,
// print the written slots. A typing mistake is thus reported with status 2 before the library is
// touched, and whatever goes wrong afterwards gives status 1.
int call(const CallArgs& a) {
  const catalog::Kernel* k = catalog::find(a.name);
  if (k == nullptr) return fail("call", "unknown kernel '" + excerpt(a.name) + "' (see kpack list)");
  std::vector<checker::Assignment> parsed;
  try {
    for (const std::string& text : a.values) parsed.push_back(checker::parse_assignment(*k, text));
  } catch (const checker::ValueError& e) {
    return fail("call", e.what());
  }
  const std::filesystem::path dir = a.dir ? *a.dir : default_plugin_dir();
  // Audited first; then called in a sandboxed child, never in kpack itself.
  const checker::TimeLimit limit = checker::TimeLimit::seconds_from_now(a.timeout);
  const checker::Audited lib = checker::audit_library(dir, *k, limit);
  if (const std::optional<std::string> refused = lib.refusal()) {
    return fail("call",
                "cannot load " + checker::path_excerpt((dir / k->library()).string()) + ": " + *refused,
                kFail);
  }
  host::Frame frame(*k);
  checker::apply_assignments(frame, parsed);
  // Takes what the audit returned rather than the path, so the file is not looked up by name a
  // second time. The outputs are read back from the same `frame`.
  const checker::CallOutcome outcome = checker::call_sandboxed(lib.sealed, frame, limit);
  // No status means the call did not come to a normal return; the frame's outputs mean nothing
  // then and are not printed.
  if (!outcome.status) return fail("call", std::string(k->name) + " " + outcome.failure, kFail);
  std::cout << k->name << " returned " << *outcome.status << '\n';
  for (std::size_t slot = 1; slot <= k->arity(); ++slot) {
    const catalog::Slot& s = k->slot(slot);
    if (!s.written()) continue;
    for (std::size_t i = 0; i < s.count; ++i) {
      std::cout << s.name;
      // A slot of one element prints as "name = value", a longer one as "name[0] = value" and so
      // on.
      if (s.count > 1) std::cout << '[' << i << ']';
      std::cout << " = " << bits::describe(frame.get(slot, i), s.type) << '\n';
    }
  }
  // A kernel that returns a nonzero status still has its outputs printed, but the command fails.
  return *outcome.status == 0 ? kPass : kFail;
}

// ---- golden ----------------------------------------------------------------

// The reason of a failed system call, as kpack's messages spell it.
std::string reason(int error) {
  // Copied into a string at once, because strerror may reuse its buffer.
  std::string why = std::strerror(error);
  // The text follows a colon in the message, so "No such file or directory" becomes "no such file
  // or directory". The cast matters: tolower is undefined for negative char values.
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return why;
}

// Writes `text` to `path` whole, or says why it could not. The open does
// not block (a FIFO nobody reads is refused, never waited on); the writes
// do, as to any file.
std::optional<std::string> write_file(const std::string& path, const std::string& text) {
  // O_NONBLOCK makes opening a FIFO without a reader fail at once instead of hanging. O_TRUNC
  // empties an existing file right here, so a write that fails later leaves it short, not as it
  // was.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  if (fd < 0) return reason(errno);
  // Back to blocking writes: otherwise a pipe that is full for a moment would return EAGAIN, which
  // the loop below treats as a failure.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    // Saved first, because close may change errno.
    const int error = errno;
    ::close(fd);
    return reason(error);
  }
  // write may take less than it is offered. Of 10000 bytes it might accept 4096; `at` then becomes
  // 4096 and the next round offers the remaining 5904. An empty text skips the loop and leaves an
  // empty file.
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno and would make the loop spin for ever, so it is reported as an
    // I/O error.
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      return reason(error);
    }
    at += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on close, so success is claimed only after it.
  if (::close(fd) != 0) return reason(errno);
  return std::nullopt;
}

int golden(const std::optional<std::string>& out_path, const checker::GenerateOptions& g) {
  const std::vector<checker::GoldenCase> cases = checker::generate_golden(g);
  // The text is complete in memory before the output file is opened and emptied, so an exception
  // during generation leaves an existing file untouched.
  std::ostringstream text;
  checker::write_golden(text, cases);
  if (!out_path) {
    std::cout << text.str() << std::flush;
  } else if (const std::optional<std::string> why = write_file(*out_path, text.str())) {
    return fail("golden", "cannot write " + checker::path_excerpt(*out_path) + ": " + *why);
  }
  // Many vectors share one kernel; the set of pointers counts each kernel once.
  std::set<const catalog::Kernel*> kernels;
  for (const checker::GoldenCase& c : cases) kernels.insert(c.kernel);
  // Goes to standard error so that redirected standard output holds the vectors and nothing else.
  std::cerr << "kpack golden: " << count(cases.size(), "vector") << " for " << count(kernels.size(), "kernel")
            << '\n';
  return kPass;
}

// ---- the command line ----------------------------------------------------------

constexpr const char* kCommands = "list, verify, prove, call, golden";

// A count, a seed or a number of seconds: decimal digits only, so that "-1"
// cannot wrap to 2^64 - 1, and at most `max`.
CLI::Validator whole(std::uint64_t max = UINT64_MAX) {
  return CLI::Validator(
      [max](std::string& text) -> std::string {
        std::uint64_t value = 0;
        // from_chars alone would accept "12abc" as 12 and stop at the letter. With digits only it
        // must consume the whole text, which is why `end` is not checked.
        const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // Overflow shows up in `ec`: 18446744073709551616 is 2^64 and is refused even with no
        // tighter limit. An empty string returned means the text is valid. The timeouts pass
        // UINT32_MAX, so 4294967296 is refused before it is stored.
        if (digits && ec == std::errc() && value <= max) return {};
        return "takes a whole number " +
               (max == UINT64_MAX ? "of 0 or more" : "from 0 to " + std::to_string(max)) + ", not '" +
               excerpt(text) + "'";
      },
      "N", "whole number");
}

// CLI11's message in kpack's style: lower case, the unknown word named.
std::string reworded(const CLI::ParseError& e) {
  std::string m = e.what();
  // CLI11 ends this message with the leftover words after a colon. "The following argument was not
  // expected: --foo" becomes "unknown option '--foo'"; a leftover without a leading dash is called
  // an unexpected argument.
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    const std::size_t colon = m.find(": ");
    const std::string what = colon == std::string::npos ? m : m.substr(colon + 2);
    return (what.rfind('-', 0) == 0 ? "unknown option '" : "unexpected argument '") + excerpt(what, 80) + "'";
  }
  // Recognised by CLI11's wording; if that changes, the message simply falls through to the
  // general rule below.
  if (m.rfind("A subcommand is required", 0) == 0)
    return std::string("a command is required (") + kCommands + ")";
  // Lowers the first letter of an ordinary capitalised word. A message that opens with an option
  // such as "--dir" or with a word in capitals stays as it is.
  if (m.size() > 1 && std::isupper(static_cast<unsigned char>(m[0])) &&
      std::islower(static_cast<unsigned char>(m[1]))) {
    m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  }
  return m;
}

// One line for a command line that does not parse, and status 2; help and
// --version print as CLI11 does, with status 0.
int parse_failure(const CLI::App& app, const CLI::ParseError& e, const std::string& command) {
  // CLI11 throws for --help and --version too, with the exit code Success; exit() prints their
  // text.
  if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
  return fail(command, reworded(e) + " (see kpack " + (command.empty() ? "" : command + " ") + "--help)");
}

// Holds the variables that the add_ functions bind options to. CLI11 keeps references to them and
// fills them during parse, so this object must stay in place, neither moved nor destroyed, until
// parsing is over.
struct Commands {
  std::optional<std::filesystem::path> list_dir;
  bool list_json = false;
  VerifyArgs verify;
  ProveArgs prove;
  CallArgs call;
  std::optional<std::string> golden_out;
  checker::GenerateOptions golden;
};

void add_list(CLI::App& app, Commands& c) {
  CLI::App* cmd = app.add_subcommand("list", "The kernels and their slots");
  cmd->add_option("--dir", c.list_dir, "Also say which libraries this folder holds");
  // The exclusion is what lets list() ignore the folder when it prints JSON.
  cmd->add_flag("--json", c.list_json, "Print the manifest (share/kernelpack/kernels.json)")
      ->excludes("--dir");
}

void add_verify(CLI::App& app, VerifyArgs& v) {
  CLI::App* cmd = app.add_subcommand(
      "verify",
      "Check every kernel library of a folder: contract, edge cases, random trials, golden vectors, "
      "and its proof");
  // The default is shown in the help text but not stored, so verify() can still tell that the
  // option was not given.
  cmd->add_option(
      "--dir", v.dir,
      "Folder of kernel libraries (default: " + text::printable(default_plugin_dir().string()) + ")");
  cmd->add_option("--trials", v.options.trials,
                  "Random trials per kernel (at most " + std::to_string(checker::kMaxTrials) + ")")
      ->check(whole(checker::kMaxTrials))
      ->capture_default_str();
  cmd->add_option("--golden", v.golden,
                  "Golden vector file (default: " + text::printable(default_golden_file().string()) + ")");
  cmd->add_option("--only", v.only, "Only these kernels (comma-separated)")->delimiter(',');
  // Names are not checked while parsing; verify() looks each one up and lists the stages if one is
  // unknown. The same goes for --only, whose names are checked by select().
  cmd->add_option("--skip", v.skip, "Skip stages: " + checker::stage_list())->delimiter(',');
  cmd->add_option("--seed", v.options.seed, "Seed of the random trials")
      ->check(whole())
      ->capture_default_str();
  cmd->add_option("--timeout", v.options.timeout_seconds,
                  "Seconds a kernel's calls may take in all (0: no limit)")
      ->check(whole(UINT32_MAX))
      ->capture_default_str();
  cmd->add_flag("--tests-only", v.options.tests_only, "The testing verdict alone, without the proof");
  cmd->add_flag("--json", v.json, "Print the results as JSON");
}

void add_prove(CLI::App& app, ProveArgs& p) {
  CLI::App* cmd = app.add_subcommand(
      "prove", "Prove, from the machine code, that each library computes its definition for all inputs");
  cmd->add_option("--dir", p.dir, "Folder of kernel libraries");
  cmd->add_option("--only", p.only, "Only these kernels (comma-separated)")->delimiter(',');
  cmd->add_option("--explain", p.explain, "Print one output element's term beside the definition's");
  cmd->add_flag("--json", p.json, "Print the results as JSON");
  // Taken as plain text; prove() has parse_solvers judge it and prints the reason if it is
  // refused.
  cmd->add_option(
      "--solvers", p.solvers,
      "Solvers that check each proof: z3,cvc5, z3, cvc5, built (those this build has: the default) or none");
  cmd->add_option("--smt-out", p.smt_out, "Write each element's solver queries to this folder");
}

void add_call(CLI::App& app, CallArgs& a) {
  CLI::App* cmd = app.add_subcommand("call", "Call one kernel on given inputs and print its outputs");
  cmd->add_option("kernel", a.name, "Kernel name")->required();
  // Not required, so a kernel may be called with no assignments. Each word stays raw text until
  // call() parses it against the kernel's slots.
  cmd->add_option("values", a.values,
                  "SLOT=VALUES: SLOT is a slot name, number or 'all'; VALUES is a list "
                  "1.5,-0,inf,nan:0x1,snan:0x2,0x3FC00000 (V*N repeats), all=V or rand:SEED");
  cmd->add_option("--dir", a.dir, "Folder of kernel libraries");
  cmd->add_option("--timeout", a.timeout, "Seconds the call may take (0: no limit)")
      ->check(whole(UINT32_MAX))
      ->capture_default_str();
}

// Only the seed is offered; the other generation settings keep the defaults of GenerateOptions.
void add_golden(CLI::App& app, Commands& c) {
  CLI::App* cmd = app.add_subcommand(
      "golden", "Write the golden vectors from the reference models and the edge-case tables");
  cmd->add_option("--out", c.golden_out, "File to write (default: standard output)");
  cmd->add_option("--seed", c.golden.seed, "Seed of the random vectors")
      ->check(whole())
      ->capture_default_str();
}

// The command a command line names first, or its first word when that is no
// command and no option of kpack's own; empty when it names none.
std::optional<std::string> unknown_first(int argc, char** argv, const CLI::App& app) {
  // With no words at all, CLI11's own complaint about the missing command is used, reworded by
  // reworded().
  if (argc < 2) return std::nullopt;
  const std::string first = argv[1];
  if (first == "--help" || first == "-h" || first == "--version") return std::nullopt;
  // The empty filter asks CLI11 for all registered subcommands; calling it without an argument
  // would give those already parsed, none at this point.
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (sub->get_name() == first) return std::nullopt;
  }
  return first;
}

}  // namespace

// Registers the commands, looks at the first word, lets CLI11 parse, then dispatches. The check
// before parsing guarantees that argv[1] is a command, a help option or --version, so the later
// code may use it as the command's name; an option put before the command is refused.
int run(int argc, char** argv) {
  CLI::App app{
      "kpack: list, verify, prove and call the kernels of the pack, and write the golden vectors "
      "(commands: " +
      std::string(kCommands) + "; kpack COMMAND --help for each)"};
  app.require_subcommand(1);
  app.set_version_flag("--version",
                       "kpack " KPACK_VERSION " (golden format " + std::to_string(checker::kGoldenVersion) +
                           "; prove's solvers: " + prover::smt::version(prover::smt::Solver::z3) + ", " +
                           prover::smt::version(prover::smt::Solver::cvc5) + ")");
  Commands c;
  add_list(app, c);
  add_verify(app, c.verify);
  add_prove(app, c.prove);
  add_call(app, c.call);
  add_golden(app, c);
  if (const std::optional<std::string> first = unknown_first(argc, argv, app)) {
    if (first->rfind('-', 0) == 0)
      return fail("", "unknown option '" + excerpt(*first, 80) + "' (see kpack --help)");
    return fail("", "unknown command '" + excerpt(*first, 80) + "' (commands: " + kCommands + ")");
  }
  const std::string command = argc > 1 ? argv[1] : "";
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return parse_failure(app, e, command);
  }
  try {
    if (command == "list") return list(c.list_dir, c.list_json);
    if (command == "verify") return verify(c.verify);
    if (command == "call") return call(c.call);
    if (command == "prove") return prove(c.prove);
    if (command == "golden") return golden(c.golden_out, c.golden);
  } catch (const checker::SystemError& e) {
    // kpack itself could not go on (no fork, no memory): not the kernel's fault.
    return fail(command, e.what());
  }
  // Help and --version leave through parse_failure, so this is reached only if a command is
  // registered above but has no branch in the dispatch. A new command needs both.
  return kUsage;
}

}  // namespace kp::kpack

int main(int argc, char** argv) {
  // Whatever kpack itself runs short of (memory, say) ends it with one line
  // and the usage status, never an abort, and never blamed on a kernel.
  try {
    return kp::kpack::run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "kpack: " << kp::text::printable(e.what(), 300) << '\n';
    // Must stay equal to kUsage.
    return 2;
  }
}
