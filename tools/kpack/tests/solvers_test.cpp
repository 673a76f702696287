// kpack verify with the solvers, run as a user would: a wrong library fails
// with a witness that the library itself shows (through the kpack call line
// the report prints), a correct one passes only with every solver asked
// confirming it, and a run without them says they were not run. Each run
// takes seconds at most: a few small kernels, and the prover's wrong
// libraries, one to a folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "checker/solved.h"
#include "elf/file.h"
#include "prover/prove.h"
#include "prover/smt/solvers.h"
#include "run_kpack.h"

namespace kp::kpack {
namespace {

namespace fs = std::filesystem;
namespace smt = prover::smt;
using test::has;
using test::kpack;
using test::Outcome;

bool both_built() { return smt::built_with(smt::Solver::z3) && smt::built_with(smt::Solver::cvc5); }

// A fresh TMPDIR for this test process and the kpack it runs, so that what
// the solvers' copies leave there (nothing, when they are removed) shows.
class FreshTmp {
 public:
  FreshTmp() {
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_ = old;
    dir_ = fs::temp_directory_path() / ("kpack_solver_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  ~FreshTmp() {
    if (old_)
      ::setenv("TMPDIR", old_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    fs::remove_all(dir_);
  }
  // What a solvers' copy left behind.
  std::string left() const {
    std::string out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with("kpack-solvers-")) out += e.path().string() + " ";
    }
    return out;
  }

 private:
  fs::path dir_;
  std::optional<std::string> old_;
};

// The line of `text` that begins with `start` (after its indentation).
std::string line_from(const std::string& text, const std::string& start) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    const std::size_t at = l.find_first_not_of(' ');
    if (at != std::string::npos && l.compare(at, start.size(), start) == 0) return l.substr(at);
  }
  return "";
}

// "0x7f800000" as kpack call prints bits: "0x7F800000".
std::string call_bits(const std::string& hex) {
  char out[16];
  std::snprintf(out, sizeof out, "0x%08lX", std::stoul(hex, nullptr, 16));
  return out;
}

// The wrong libraries of the prover's tests, each in a folder of its own,
// and a line of the witness's input that the text report must show.
TEST(VerifyWithSolvers, AWrongLibraryFailsWithAWitnessTheLibraryShows) {
  if (!both_built()) GTEST_SKIP() << "built without both solvers";
  const FreshTmp tmp;
  const struct {
    const char* dir;
    const char* kernel;
    const char* input;  // a part of the input's lines
  } rows[] = {
      {"ulp_off", "scale_1", "      x = 0x"},
      {"half_word", "copy_1", "      src = 0x"},
      // The element reads a column: one line, the rest of the slot summarised.
      {"dropped_start", "colsum_32x40", " (32 of 1280 elements; the rest 0)\n"},
      {"swapped_max", "rowpeak_32x40", " (40 of 1280 elements; the rest 0)\n"},
  };
  for (const auto& r : rows) {
    const std::string dir = std::string(PROVER_WRONG_DIR) + "/" + r.dir;
    const std::string args =
        "verify --solvers z3,cvc5 --trials 20 --skip golden --dir '" + dir + "' --only " + r.kernel;
    const Outcome text = kpack(args);
    EXPECT_EQ(text.status, 1) << r.dir << ": " << text.out << text.err;
    EXPECT_TRUE(has(text.out, "DIFFERS")) << r.dir << ": " << text.out;
    EXPECT_TRUE(has(text.out, r.input)) << r.dir << ": " << text.out;
    for (char c : text.out) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << r.dir << ": a raw byte";

    const Outcome json = kpack(args.substr(0, 6) + " --json" + args.substr(6));
    const nlohmann::json j = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.dir << ": " << json.out << json.err;
    const nlohmann::json& k = j["kernels"][0];
    EXPECT_EQ(k["proof"]["verdict"], "differs") << r.dir << ": " << k.dump();
    ASSERT_TRUE(k.contains("witness") && k["witness"].is_object() && k.contains("call"))
        << r.dir << ": " << k.dump();
    ASSERT_TRUE(k["solvers"].contains("z3") && k["solvers"].contains("cvc5")) << k.dump();
    EXPECT_NE(k["library_bits"], k["definition_bits"]) << r.dir;

    // The printed kpack call line, run as it stands, shows the library's bits.
    const std::string call = line_from(text.out, "kpack call ");
    ASSERT_FALSE(call.empty()) << r.dir << ": " << text.out;
    const Outcome shown = kpack(call.substr(6) + " --dir '" + dir + "'");
    const std::string element = k["witness_element"].get<std::string>();
    EXPECT_TRUE(has(shown.out, element + " = ")) << r.dir << ": " << shown.out << shown.err;
    EXPECT_TRUE(has(shown.out, call_bits(k["library_bits"].get<std::string>())))
        << r.dir << ": " << k["library_bits"] << " not in " << shown.out;
  }
  EXPECT_EQ(tmp.left(), "");
}

// The pack's own: every kernel passes, each confirmed by both solvers, and
// the report says so per kernel and in its summary.
TEST(VerifyWithSolvers, PackKernelsPassConfirmedByBoth) {
  if (!both_built()) GTEST_SKIP() << "built without both solvers";
  const FreshTmp tmp;
  const std::string kernels = " --only scale_1,incf_1,plus_1,copy_32 --trials 50";
  const Outcome text = kpack("verify --solvers z3,cvc5" + kernels);
  EXPECT_EQ(text.status, 0) << text.out << text.err;
  EXPECT_TRUE(has(text.out, "; tested and proven; proofs checked by z3 and cvc5;")) << text.out;
  for (const char* k : {"scale_1", "incf_1", "plus_1", "copy_32"}) {
    const std::string row = text.out.substr(text.out.find(std::string(k) + " "));
    EXPECT_EQ(line_from(row, "prover ").rfind("prover proven; z3 confirmed, ", 0), 0u) << row;
    EXPECT_TRUE(has(line_from(row, "prover "), "; cvc5 confirmed, ")) << row;
  }
  const Outcome json = kpack("verify --json --solvers z3,cvc5" + kernels);
  const nlohmann::json j = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << json.out << json.err;
  EXPECT_EQ(j["solvers"], nlohmann::json::array({"z3", "cvc5"}));
  for (const auto& k : j["kernels"]) {
    EXPECT_TRUE(k["passed"].get<bool>()) << k.dump();
    EXPECT_EQ(k["solvers"], nlohmann::json({{"z3", "confirmed"}, {"cvc5", "confirmed"}})) << k.dump();
    EXPECT_FALSE(k.contains("witness")) << k.dump();
  }
  EXPECT_EQ(tmp.left(), "");
}

// Without --solvers (or with none) every kernel's solvers are "not run"; one
// solver asked leaves the other "not run (not asked)"; a solver this build
// lacks is a usage error.
TEST(VerifyWithSolvers, WithoutThemTheReportSaysNotRun) {
  for (const std::string& asked : {std::string(), std::string(" --solvers none")}) {
    const Outcome text = kpack("verify --only scale_1 --trials 5" + asked);
    EXPECT_EQ(text.status, 0) << asked << text.out << text.err;
    EXPECT_TRUE(has(text.out, "; tested and proven; solvers not run;")) << text.out;
    EXPECT_FALSE(has(text.out, "confirmed")) << text.out;
    const Outcome json = kpack("verify --json --only scale_1 --trials 5" + asked);
    const nlohmann::json j = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << json.out << json.err;
    EXPECT_EQ(j["solvers"], nlohmann::json::array());
    EXPECT_EQ(j["kernels"][0]["solvers"], nlohmann::json({{"z3", "not run"}, {"cvc5", "not run"}}));
  }
  for (smt::Solver s : smt::kSolvers) {
    const std::string name = smt::name(s);
    const Outcome r = kpack("verify --only scale_1 --trials 5 --solvers " + name);
    if (!smt::built_with(s)) {
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      EXPECT_EQ(r.err, "kpack verify: this build has no " + name + " (see kpack --version)\n");
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string other = s == smt::Solver::z3 ? "cvc5" : "z3";
    EXPECT_TRUE(has(r.out, "; " + other + " not run (not asked)")) << r.out;
    EXPECT_TRUE(has(r.out, "proofs checked by " + name + ";")) << r.out;
  }
}

// The solvers and the replay check the bytes verify read, not the file
// read again: a wrong library's bytes, handed over with no folder at all,
// give a witness that reproduces on those bytes, and their copy is gone.
TEST(VerifyWithSolvers, TheBytesReadAreWhatTheSolversCheck) {
  if (!both_built()) GTEST_SKIP() << "built without both solvers";
  const FreshTmp tmp;
  const catalog::Kernel& k = *catalog::find("scale_1");
  const elf::LibraryBytes read = elf::read_library(fs::path(PROVER_WRONG_DIR) / "ulp_off" / k.library());
  ASSERT_TRUE(read.ok()) << read.fault;
  const prover::Proof p = prover::prove(k, read.bytes);
  smt::Options o;
  o.solvers = {smt::Solver::z3, smt::Solver::cvc5};
  const checker::Solved s = checker::solve_bytes(k, read.bytes, p, o);
  EXPECT_EQ(s.verdict, prover::Verdict::differs);
  EXPECT_TRUE(s.replayed.called && s.replayed.differs) << s.replayed.failure;
  EXPECT_EQ(tmp.left(), "");
}

// The processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == pid) out.push_back(std::stoi(name));
  }
  return out;
}

// Starts kpack with `args`, its output to /dev/null.
pid_t start_kpack(std::vector<const char*> args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    args.insert(args.begin(), "kpack");
    args.push_back(nullptr);
    ::execv(KPACK_EXE, const_cast<char* const*>(args.data()));
    ::_exit(127);
  }
  return pid;
}

// Waits (up to 20 s) until kpack `pid` has a solver at work, a child of its
// own (prove) or of its worker (verify), then kills kpack: whether one was.
bool kill_at_work(pid_t pid, bool through_worker) {
  for (int tick = 0; tick < 20000; ++tick) {
    std::vector<pid_t> asking{pid};
    if (through_worker) asking = children_of(pid);
    for (pid_t p : asking) {
      if (!children_of(p).empty()) {
        ::kill(pid, SIGKILL);
        return true;
      }
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
    ::usleep(1000);
  }
  ::kill(pid, SIGKILL);
  return false;
}

// Killing kpack while its solvers work ends them with it: none outlives the
// process that asked (this test is the orphans' subreaper, so any left
// would be its children). The whole pack's check keeps the solvers busy
// for a second or more; kpack is killed as soon as one is seen at work.
TEST(VerifyWithSolvers, NoSolverOutlivesAKilledKpack) {
  if (!both_built()) GTEST_SKIP() << "built without both solvers";
  const FreshTmp tmp;
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const bool verify : {true, false}) {
    const char* command = verify ? "verify" : "prove";
    // verify with its stages skipped goes straight to the proofs, in workers.
    const pid_t pid =
        verify ? start_kpack({"verify", "--solvers", "z3,cvc5", "--skip", "contract,cases,random,golden"})
               : start_kpack({"prove", "--solvers", "z3,cvc5"});
    ASSERT_GE(pid, 0);
    EXPECT_TRUE(kill_at_work(pid, verify)) << "kpack " << command << ": no solver seen at work";
    int status = 0;
    ::waitpid(pid, &status, 0);
    // What is left ends with it, at once: within a second, and none of
    // SIGPIPE, which is how a solver that outlived kpack ends, at its next
    // answer, written to a pipe nobody reads (or never, past its limit).
    bool gone = false;
    for (int tick = 0; tick < 100 && !gone; ++tick) {
      pid_t ended;
      while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0) {
        EXPECT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE)
            << "kpack " << command << ": a solver outlived it, to its next answer";
      }
      gone = ended < 0 && errno == ECHILD;
      ::usleep(10000);
    }
    EXPECT_TRUE(gone) << "kpack " << command << " left a process behind";
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace kp::kpack
