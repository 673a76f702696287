// kpack against libraries nobody vouches for: deliberately hostile kernels
// (tests/hostile/) and files that are not libraries at all, each named like
// a kernel of the pack and put beside two genuine kernels. Every one must be
// failed with a reason naming what it did, within its time limit, without
// any of its code running where it could do harm, and the genuine kernels
// beside it must still pass.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <span>
#include <sstream>
#include <string>

#include "catalog/catalog.h"
#include "checker/contract.h"
#include "checker/sandbox.h"
#include "host/host.h"
#include "run_kpack.h"

namespace kp::kpack {
namespace {

namespace fs = std::filesystem;

using test::has;
using test::kpack;
using test::Outcome;
using test::slurp;

// The folders of this run, removed at its end.
const fs::path& scratch() {
  static const struct Scratch {
    fs::path root = fs::temp_directory_path() / ("kpack_hostile_" + std::to_string(::getpid()));
    ~Scratch() {
      std::error_code ec;
      fs::remove_all(root, ec);
    }
  } s;
  return s.root;
}

// A fresh folder holding two genuine kernels, copy_1 and plus_1.
fs::path folder_with_genuine_kernels(const std::string& name) {
  const fs::path dir = scratch() / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const char* genuine : {"copy_1.so", "plus_1.so"}) {
    fs::copy_file(host::default_kernel_dir() / genuine, dir / genuine);
  }
  return dir;
}

// Verifies `kernel` and the two genuine kernels in `dir`, by the tests
// alone (what they find is what these tests are about) or with the proof.
Outcome verify(const fs::path& dir, const std::string& kernel, bool tests_only = true) {
  return kpack("verify --dir '" + dir.string() + "' --only " + kernel +
               ",copy_1,plus_1 --timeout 3 --trials 50" + (tests_only ? " --tests-only" : ""));
}

void expect_failed_alone(const Outcome& r, const std::string& kernel, const std::string& reason,
                         const std::string& what) {
  EXPECT_EQ(r.status, 1) << what << "\n" << r.out << r.err;
  std::istringstream lines(r.out);
  std::string row;
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind(kernel + " ", 0) == 0) row = l;
  }
  EXPECT_TRUE(row.size() > 4 && row.substr(row.size() - 4) == "FAIL") << what << ": " << row;
  EXPECT_TRUE(has(r.out, reason)) << what << ": no '" << reason << "' in\n" << r.out;
  EXPECT_TRUE(has(r.out, "\ncopy_1 ") && has(r.out, "\nplus_1 ")) << what << "\n" << r.out;
  EXPECT_TRUE(has(r.out, ": 2 passed, 1 failed, 0 missing")) << what << "\n" << r.out;
}

struct Hostile {
  const char* what;    // the folder under tests/hostile/ and its source
  const char* kernel;  // the kernel it pretends to be
  const char* reason;  // a part of the reason it is failed with
};

constexpr Hostile kHostile[] = {
    {"forged_pass", "incf_1", "made a system call (number 1, write)"},
    {"code_outside_text", "incf_1", "(.kp_outside+0x"},
    {"fork_and_hold", "incf_1", "made a system call (number 57, fork)"},
    {"spin", "incf_1", "took longer than 3 s"},
    {"exit_status", "incf_1", "made a system call (number 231, exit_group)"},
    {"segv", "incf_1", "died of SIGSEGV (page fault) in the kernel"},
    {"ill", "incf_1", "died of SIGILL in the kernel"},
    {"fpe", "incf_1", "died of SIGFPE in the kernel"},
    {"constructor", "incf_1", "elf: has initialisation functions (DT_INIT_ARRAY)"},
    {"stdout_write", "incf_1", "made a system call (number 1, write)"},
    {"mxcsr", "incf_1", "MXCSR control bits are 0x9FC0 after the call"},
    {"return_1", "incf_1", "returned 1, not 0"},
    {"past_output", "copy_32", "slot 2 (dst): byte 0 past its end was changed"},
    {"writes_input", "incf_1", "died of SIGSEGV (page fault) in the kernel"},
    {"pick_reads_both", "pick_1", "died of SIGSEGV (page fault) in the kernel while the input not chosen"},
    // Each system call once allowed between or during calls.
    {"swallow_fault", "incf_1", "made a system call (number 13, rt_sigaction)"},
    {"late_write", "incf_1", "made a system call (number 56, clone)"},
    {"self_patch", "incf_1", "made a system call (number 10, mprotect)"},
    {"mmap_hog", "incf_1", "made a system call (number 9, mmap)"},
    {"threads_hog", "incf_1", "made a system call (number 56, clone)"},
    {"setsid_fork", "incf_1", "made a system call (number 112, setsid)"},
    {"int80", "incf_1", "made a system call (number 1, exit (32-bit))"},
    // Exit statuses kpack once took for its own failures: the run goes on.
    {"exit_71", "incf_1", "made a system call (number 231, exit_group)"},
    {"exit_73", "incf_1", "made a system call (number 231, exit_group)"},
    // Out-of-bounds writes and placements a fixed layout would miss.
    {"past_unless_fill", "copy_32", "slot 2 (dst): byte 0 past its end was changed"},
    {"before_output", "copy_32", "slot 2 (dst): byte 3 before its start was changed"},
    {"page_start_only", "incf_1",
     "every buffer ending flush at a guard page, inputs read-only: y[0]: 0 (0x00000000)"},
    {"page_end_only", "incf_1",
     "every buffer ending flush at a guard page, inputs read-only: y[0]: nan:0x1 (0x7FC00001), not 0"},
    // The state a callee must keep or leave defined, one rule each.
    {"direction_flag", "incf_1", "left the direction flag set"},
    {"alignment_flag", "incf_1", "left the alignment-check flag set"},
    {"changes_rbx", "incf_1", "changed rbx"},
    {"changes_r15", "incf_1", "changed r15"},
    {"moves_rsp", "incf_1", "changed rsp: returned with it -16 bytes off"},
    {"x87_value", "incf_1", "left values on the x87 stack"},
    {"x87_top", "incf_1", "moved the x87 stack top to 1"},
    {"x87_control", "incf_1", "changed the x87 control word to 0x27f"},
    {"fs_base", "incf_1", "changed the fs base"},
    {"gs_base", "incf_1", "changed the gs base"},
    {"ds_selector", "incf_1", "changed the ds selector"},
    {"fs_selector", "incf_1", "changed the fs selector"},
    {"clears_flags", "incf_1", "cleared MXCSR status flags that were raised"},
    {"deep_stack", "incf_1", "used more than 16384 bytes of stack"},
    // Bytes of the mapped pages and of the caller's stack outside the counts.
    {"above_return", "incf_1", "above its return address (its caller's frame on the stack)"},
    {"page_write", "copy_32", "slot 2 (dst): byte 872 past its end was changed (byte 0x"},
    {"far_above_return", "incf_1", "reached above its caller's frame on the stack"},
    // Memory reached through no pointer the call was given.
    {"thread_block", "incf_1", "used %fs or %gs, its thread's own memory"},
    {"thread_block_math", "decay_1", "changed its thread's own memory (the byte at %fs+0x30)"},
    // Right only for one layout, one starting status or a count of calls.
    {"shares_page", "incf_1", "random: trial"},
    {"reads_flags", "incf_1", "random: trial"},
    {"entry_flags", "incf_1", "random: trial"},
    {"entry_rax", "incf_1", "random: trial"},
    {"rsp_offset", "incf_1", "random: trial"},
    {"counts_calls", "incf_1", "random: trial 1 (seed 0x6B706B76, special rate 0): y[0]: expected"},
};

TEST(Hostile, EveryHostileLibraryFailsWithWhatItDid) {
  for (const Hostile& h : kHostile) {
    const fs::path dir = folder_with_genuine_kernels(h.what);
    fs::copy_file(fs::path(KPACK_HOSTILE_DIR) / h.what / (std::string(h.kernel) + ".so"),
                  dir / (std::string(h.kernel) + ".so"));
    const Outcome r = verify(dir, h.kernel);
    expect_failed_alone(r, h.kernel, h.reason, h.what);
    EXPECT_TRUE(has(r.out, "FAIL (tests only, not proven): 3 kernels")) << h.what << "\n" << r.out;
    // With the proof, the same failure, and prove's verdict beside it.
    const Outcome whole = verify(dir, h.kernel, false);
    expect_failed_alone(whole, h.kernel, h.reason, h.what);
    EXPECT_TRUE(has(whole.out, "    proof: ")) << h.what << "\n" << whole.out;
    // Nothing the kernel wrote reaches kpack's output.
    EXPECT_FALSE(has(r.out, "incf_1 6/6")) << h.what << "\n" << r.out;
    EXPECT_FALSE(has(r.out, "\npass\n") || has(r.out, "pass result")) << h.what << "\n" << r.out;
  }
  // The constructor of the refused library never ran anywhere.
  EXPECT_FALSE(fs::exists(KPACK_HOSTILE_MARKER));
}

// One verdict: a library passes verify only when tested and proven. One
// wrong for a single input passes every test, and fails by the proof alone,
// with prove's reason, in the text and the JSON; --tests-only says that its
// verdict is the tests' alone.
TEST(Hostile, AnUnprovenLibraryFailsWithProvesReason) {
  const fs::path dir = folder_with_genuine_kernels("one_input_wrong");
  fs::copy_file(fs::path(KPACK_HOSTILE_DIR) / "one_input_wrong" / "incf_1.so", dir / "incf_1.so");
  const Outcome tested = verify(dir, "incf_1");
  EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
  EXPECT_TRUE(has(tested.out, "PASS (tests only, not proven): 3 kernels")) << tested.out;
  EXPECT_TRUE(has(tested.out, "; tested only;")) << tested.out;

  const Outcome whole = verify(dir, "incf_1", false);
  expect_failed_alone(whole, "incf_1", "    proof: differs: y: the library computes ", "one_input_wrong");
  EXPECT_TRUE(has(whole.out, "; tested and proven;")) << whole.out;
  const Outcome json = kpack("verify --json --dir '" + dir.string() + "' --only incf_1,copy_1 --trials 50");
  EXPECT_EQ(json.status, 1);
  const std::string proof_failed = "\"passed\": false,\n      \"tested\": true,";
  EXPECT_TRUE(has(json.out, proof_failed)) << json.out;
  EXPECT_TRUE(has(json.out, "\"verdict\": \"differs\"")) << json.out;
  EXPECT_TRUE(has(json.out, "\"verdict\": \"tested and proven\"")) << json.out;
  const Outcome json_tests = kpack("verify --json --tests-only --dir '" + dir.string() + "' --only incf_1");
  EXPECT_EQ(json_tests.status, 0) << json_tests.out;
  EXPECT_TRUE(has(json_tests.out, "\"verdict\": \"tested only\"")) << json_tests.out;
  EXPECT_TRUE(has(json_tests.out, "\"proof\": {\n        \"ran\": false")) << json_tests.out;
}

TEST(Hostile, WhatVerifyFindsDoesNotDependOnTheCpus) {
  // A kernel wrong in about one trial in 256 fails at the same trial, in
  // a late batch, on one CPU and on all of them; --seed moves it.
  const fs::path dir = folder_with_genuine_kernels("rare_wrong");
  fs::copy_file(fs::path(KPACK_HOSTILE_DIR) / "rare_wrong" / "incf_1.so", dir / "incf_1.so");
  const std::string args =
      "verify --json --dir '" + dir.string() + "' --only plus_1,incf_1,copy_1 --timeout 30";
  cpu_set_t all, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  }
  const Outcome wide = kpack(args);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const Outcome narrow = kpack(args);
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(wide.status, 1);
  EXPECT_EQ(wide.out, narrow.out);
  // The trial a run fails at, from its JSON.
  auto failed_at = [](const std::string& out) {
    const std::size_t at = out.find("\"what\": \"trial ");
    return at == std::string::npos ? 0 : std::stoul(out.substr(at + 15));
  };
  EXPECT_GT(failed_at(wide.out), 128u) << "not in a later batch:\n" << wide.out;
  const Outcome other = kpack(args + " --seed 7");
  EXPECT_NE(failed_at(other.out), failed_at(wide.out)) << other.out;
  EXPECT_GT(failed_at(other.out), 0u) << other.out;
}

TEST(Hostile, TheRandomStageSeesStatusAndMxcsr) {
  // Without the contract checks, the calls of the other stages still
  // catch a kernel that returns 1 or leaves MXCSR changed.
  const std::pair<const char*, const char*> table[] = {{"return_1", "returned 1, not 0"},
                                                       {"mxcsr", "left MXCSR at 0x9FC0"}};
  for (const auto& [what, reason] : table) {
    const fs::path dir = folder_with_genuine_kernels(std::string(what) + "_calls");
    fs::copy_file(fs::path(KPACK_HOSTILE_DIR) / what / "incf_1.so", dir / "incf_1.so");
    const Outcome r = kpack("verify --dir '" + dir.string() +
                            "' --only incf_1 --skip contract,cases,golden --timeout 3 --trials 5");
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_TRUE(has(r.out, std::string("random: trial 1 (seed ")) && has(r.out, reason)) << what << "\n"
                                                                                         << r.out;
  }
}

TEST(Hostile, CallSandboxesTheKernelAndSaysHowItEnded) {
  const std::pair<const char*, const char*> table[] = {
      {"spin", "incf_1 took longer than 2 s"},
      {"segv", "incf_1 died of SIGSEGV (page fault) in the kernel"},
      {"exit_status", "incf_1 made a system call (number 231, exit_group)"},
      {"exit_73", "incf_1 made a system call (number 231, exit_group)"},
      {"fork_and_hold", "incf_1 made a system call (number 57, fork)"},
      {"stdout_write", "incf_1 made a system call (number 1, write)"},
      {"constructor", "refused by the elf audit: has initialisation functions (DT_INIT_ARRAY)"},
      {"code_outside_text", "system call or trap"},
  };
  for (const auto& [what, reason] : table) {
    const Outcome r =
        kpack(std::string("call incf_1 x=1 --timeout 2 --dir '") + KPACK_HOSTILE_DIR + "/" + what + "'");
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_TRUE(r.out.empty()) << what << ": " << r.out;
    EXPECT_TRUE(has(r.err, reason)) << what << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << ": " << r.err;
  }
  EXPECT_FALSE(fs::exists(KPACK_HOSTILE_MARKER));
}

TEST(Hostile, TheThreadsCheckSeesSharedInputsChange) {
  // Alone, as the test suite runs it: threads sharing their inputs get
  // other results than the sequential calls.
  const catalog::Kernel& k = *catalog::find("incf_1");
  const checker::Check threads[] = {checker::Check::threads};
  const std::vector<checker::Finding> f =
      checker::run_checks(fs::path(KPACK_HOSTILE_DIR) / "writes_input", k, threads);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_FALSE(f[0].passed);
  EXPECT_TRUE(has(f[0].detail, "differs from the sequential call")) << f[0].detail;
  const std::vector<checker::Finding> genuine = checker::run_checks(host::default_kernel_dir(), k, threads);
  EXPECT_TRUE(genuine[0].passed) << genuine[0].detail;
}

// The threads check calls through the thunk, each thread (and the calls it
// compares with) from a state of its own: a kernel that breaks a rule of the
// calling convention fails it with the rule named, as the calling check
// names it, where it once crashed the harness or passed.
TEST(Hostile, TheThreadsCheckNamesTheStateRuleBroken) {
  const catalog::Kernel& k = *catalog::find("incf_1");
  const checker::Check threads[] = {checker::Check::threads};
  const std::pair<const char*, const char*> table[] = {
      {"changes_rbx", "changed rbx"},
      {"changes_r15", "changed r15"},
      {"direction_flag", "left the direction flag set"},
      {"alignment_flag", "left the alignment-check flag set"},
      {"x87_value", "left values on the x87 stack"},
      {"x87_top", "moved the x87 stack top"},
      {"x87_control", "changed the x87 control word"},
      {"moves_rsp", "changed rsp"},
      {"ds_selector", "changed the ds selector"},
  };
  for (const auto& [what, reason] : table) {
    const std::vector<checker::Finding> f =
        checker::run_checks(fs::path(KPACK_HOSTILE_DIR) / what, k, threads);
    ASSERT_EQ(f.size(), 1u) << what;
    EXPECT_FALSE(f[0].passed) << what;
    EXPECT_TRUE(has(f[0].detail, reason)) << what << ": " << f[0].detail;
  }
}

// The pack's own kernels keep the whole state and stay within the stack
// bound; the calling check says how deep each went.
TEST(Hostile, ThePacksKernelsKeepTheStateAndTheStackBound) {
  const checker::Check calling[] = {checker::Check::calling};
  for (const catalog::Kernel& k : catalog::kernels()) {
    const std::vector<checker::Finding> f = checker::run_checks(host::default_kernel_dir(), k, calling);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(f[0].passed) << k.name << ": " << f[0].detail;
    const std::size_t at = f[0].detail.find("at most ");
    std::cout << k.name << ": " << (at == std::string::npos ? f[0].detail : f[0].detail.substr(at)) << '\n';
  }
}

// The sandbox itself: a child that started a grandchild and ended leaves
// nothing behind, and a child that never ends is killed at the limit.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const std::size_t paren = text.rfind(')');
  return text.empty() || (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z');
}

TEST(Sandbox, KillsTheWholeProcessGroupAndHoldsTheDeadline) {
  checker::SharedMemory memory(sizeof(checker::ChildNotes) + sizeof(pid_t));
  auto* notes = new (memory.data()) checker::ChildNotes;
  auto* grandchild = reinterpret_cast<pid_t*>(memory.data() + sizeof(checker::ChildNotes));
  const checker::ChildEnd held = checker::run_sandboxed(
      [&] {
        const pid_t pid = ::fork();
        if (pid == 0) {
          for (;;) ::pause();
        }
        *grandchild = pid;
        return 0;
      },
      *notes, -1, checker::TimeLimit::seconds_from_now(30));
  EXPECT_TRUE(held.clean());
  ASSERT_GT(*grandchild, 0);
  for (int i = 0; i < 200 && !gone(*grandchild); ++i) ::usleep(10000);
  EXPECT_TRUE(gone(*grandchild)) << "the grandchild " << *grandchild << " outlived its group";

  const checker::ChildEnd spun = checker::run_sandboxed(
      [] {
        for (;;) ::pause();
        return 0;
      },
      *notes, -1, checker::TimeLimit::seconds_from_now(1));
  EXPECT_EQ(spun.how, checker::ChildEnd::How::timed_out);
  EXPECT_EQ(spun.describe(checker::TimeLimit::seconds_from_now(1)), "took longer than 1 s");
}

// The box around a loaded library: once it is mapped, no system call at
// all, from the kernel or the harness; a failure the harness reports before
// the library is mapped is kpack's own (SystemError), one after it is the
// library's, since only its load-time code could have caused it.
TEST(Sandbox, NoSystemCallOnceLoadedAndKpacksOwnFailuresOnlyBefore) {
  const catalog::Kernel& k = *catalog::find("incf_1");
  const std::string bytes = slurp(host::default_kernel_dir() / "incf_1.so");
  const checker::SealedLibrary lib(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), "incf_1.so");
  checker::SharedMemory memory(sizeof(checker::ChildNotes));
  const checker::TimeLimit limit = checker::TimeLimit::seconds_from_now(30);
  auto run = [&](const std::function<void(checker::ChildNotes&)>& body) {
    auto* notes = new (memory.data()) checker::ChildNotes;
    return checker::run_sandboxed(
        [&] {
          body(*notes);
          return 0;
        },
        *notes, lib.fd(), limit);
  };
  const std::pair<const char*, int> calls[] = {{"write", 1}, {"kill", 62}, {"openat", 257}};
  for (const auto& call : calls) {
    const auto& [name, nr] = call;
    const checker::ChildEnd end = run([&, nr = call.second](checker::ChildNotes& n) {
      checker::load_sandboxed(lib, k, n);
      ::syscall(nr, 1, 0, 0);
      checker::finish(n);
    });
    EXPECT_EQ(end.how, checker::ChildEnd::How::syscall) << name;
    EXPECT_EQ(end.describe(limit), "made a system call (number " + std::to_string(nr) + ", " + name + ")");
  }
  const checker::ChildEnd fine = run([&](checker::ChildNotes& n) {
    checker::load_sandboxed(lib, k, n);
    checker::finish(n);
  });
  EXPECT_TRUE(fine.clean()) << fine.describe(limit);
  EXPECT_THROW(run([](checker::ChildNotes& n) { checker::harness_failed(n, "no memory"); }),
               checker::SystemError);
  const checker::ChildEnd after = run([&](checker::ChildNotes& n) {
    checker::load_sandboxed(lib, k, n);
    checker::harness_failed(n, "no memory");
  });
  EXPECT_FALSE(after.clean());
}

// Load-time code the audits would refuse, loaded past them: it runs under
// the filter for loading, which lets it start nothing and write nothing.
TEST(Sandbox, LoadTimeCodeRunsBoxed) {
  const catalog::Kernel& k = *catalog::find("incf_1");
  const std::pair<const char*, const char*> table[] = {
      {"constructor", "made a system call (number 2, open)"},
      {"load_fork", "made a system call (number 112, setsid)"},
  };
  for (const auto& [what, reason] : table) {
    const std::string bytes = slurp(fs::path(KPACK_HOSTILE_DIR) / what / "incf_1.so");
    const checker::SealedLibrary lib(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), "incf_1.so");
    checker::SharedMemory memory(sizeof(checker::ChildNotes));
    auto* notes = new (memory.data()) checker::ChildNotes;
    const checker::TimeLimit limit = checker::TimeLimit::seconds_from_now(30);
    const checker::ChildEnd end = checker::run_sandboxed(
        [&]() -> int {
          checker::load_sandboxed(lib, k, *notes);
          checker::finish(*notes);
        },
        *notes, lib.fd(), limit);
    EXPECT_EQ(end.describe(limit), reason) << what;
  }
  EXPECT_FALSE(fs::exists(KPACK_HOSTILE_MARKER));
}

// Files named incf_1.so that are no library: each a FAIL row with its
// reason, and the run goes on.
struct Special {
  const char* what;
  std::function<void(const fs::path& file)> make;
  const char* reason;
};

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

TEST(Hostile, FilesThatAreNotLibrariesFailWithTheirReason) {
  const std::string genuine = slurp(host::default_kernel_dir() / "incf_1.so");
  ASSERT_GT(genuine.size(), 2000u);
  const Special table[] = {
      {"fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); }, "incf_1.so is a FIFO"},
      {"loop", [](const fs::path& f) { fs::create_symlink(f.filename(), f); },
       "incf_1.so is a symbolic link"},
      {"dangling", [](const fs::path& f) { fs::create_symlink("nowhere.so", f); },
       "incf_1.so is a symbolic link"},
      {"directory", [](const fs::path& f) { fs::create_directory(f); }, "incf_1.so is a directory"},
      {"link_to_a_device", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); },
       "incf_1.so is a symbolic link"},
      {"empty", [](const fs::path& f) { write_file(f, ""); }, "incf_1.so is empty"},
      {"oversized",
       [](const fs::path& f) {
         write_file(f, "x");
         fs::resize_file(f, 65u << 20);
       },
       "incf_1.so is larger than 4194304 bytes"},
      {"truncated", [&](const fs::path& f) { write_file(f, genuine.substr(0, genuine.size() / 2)); },
       "contract: elf: "},
      {"not_elf", [](const fs::path& f) { write_file(f, "#!/bin/sh\necho pass\n"); }, "not an ELF file"},
  };
  for (const Special& s : table) {
    const fs::path dir = folder_with_genuine_kernels(std::string("special_") + s.what);
    s.make(dir / "incf_1.so");
    expect_failed_alone(verify(dir, "incf_1"), "incf_1", s.reason, s.what);
    // list does not stop at it either.
    const Outcome list = kpack("list --dir '" + dir.string() + "'");
    EXPECT_EQ(list.status, 0) << s.what << ": " << list.err;
    EXPECT_TRUE(has(list.out, " of " + std::to_string(catalog::kernels().size()) + " kernel libraries in"))
        << s.what << "\n"
        << list.out;
  }
}

}  // namespace
}  // namespace kp::kpack
