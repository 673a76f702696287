// The prover on the shipped pack, on a table of deliberately wrong kernels
// (none may be proven, each for its own reason), on correct kernels written
// unlike the pack's, and on files that are not kernel libraries at all.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <elf.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "catalog/catalog.h"
#include "host/host.h"
#include "prover/exec.h"
#include "prover/prove.h"
#include "prover/report.h"

namespace kp::prover {
namespace {

namespace fs = std::filesystem;

const catalog::Kernel& kernel(std::string_view name) {
  const catalog::Kernel* k = catalog::find(name);
  EXPECT_NE(k, nullptr) << name;
  return *k;
}

std::string described(const Proof& p) {
  return std::string(to_string(p.verdict)) + ": " + p.why + " | " + p.instruction + " | library " +
         p.machine_part + " | definition " + p.model_part;
}

TEST(Prove, EveryShippedKernelIsProven) {
  for (const catalog::Kernel& k : catalog::kernels()) {
    const Proof p = prove(k, fs::path(PROVER_PACK_DIR) / k.library());
    EXPECT_EQ(p.verdict, Verdict::proven) << k.name << ": " << described(p);
    std::size_t written = 0;
    for (std::size_t s = 1; s <= k.arity(); ++s) written += k.slot(s).written() ? k.slot(s).count : 0;
    EXPECT_EQ(p.elements, written) << k.name;
  }
}

struct Wrong {
  const char* folder;  // under the test build's wrong/
  const char* kernel;
  Verdict verdict;
  const char* reason;  // in the reason, or in either side of the first difference
};

// clang-format off
const Wrong kWrong[] = {
  {"regrouped_fold", "dot_40",         Verdict::differs,      ""},
  {"dropped_start",  "colsum_32x40",   Verdict::differs,      "0x00000000"},
  {"tree_sum",       "colsum_32x40",   Verdict::differs,      ""},
  {"swapped_max",    "rowpeak_32x40",  Verdict::differs,      ""},
  {"fused",          "gapsq_1",        Verdict::cannot_prove, "VEX"},
  {"ulp_off",        "scale_1",        Verdict::differs,      "0x3F7FBE78"},
  {"past_output",    "copy_32",        Verdict::cannot_prove, "outside its 32 elements"},
  {"reads_slot0",    "one_1",          Verdict::cannot_prove, "slot 0"},
  {"double_step",    "gapsq_1",        Verdict::cannot_prove, "cvtss2sd"},
  {"avx",            "rowshift_1x40",  Verdict::cannot_prove, "VEX"},
  {"data_branch",    "unitfold_1",     Verdict::differs,      ""},
  {"plain_copy",     "unitfold_1",     Verdict::differs,      "0x00000000"},
  {"writes_input",   "copy_1",         Verdict::cannot_prove, "an input"},
  {"deep_chain",     "incf_1",         Verdict::cannot_prove, "depth bound"},
  {"other_import",   "decay_1",        Verdict::cannot_prove, "imports [logf], not exactly expf@GLIBC_2.27"},
  {"old_version",    "decay_1",        Verdict::cannot_prove, "bound at libm.so.6:GLIBC_2.2.5, not libm.so.6:GLIBC_2.27"},
  // forms that resemble others
  {"addr32_lea",     "copy_1",         Verdict::cannot_prove, "`67 rex.w lea r64, m`"},
  {"string_move",    "copy_1",         Verdict::cannot_prove, "`movsd`"},
  {"word_pop",       "copy_1",         Verdict::cannot_prove, "`66 pop r16`"},
  {"ret_imm",        "copy_1",         Verdict::cannot_prove, "`ret i16`"},
  {"jcc_66",         "copy_1",         Verdict::cannot_prove, "`66 jz rel32`"},
  // the stack and pointers
  {"half_saved",     "copy_1",         Verdict::cannot_prove, "callee-saved"},
  {"half_word",      "copy_1",         Verdict::differs,      "0x00000001"},
  {"red_zone_call",  "decay_1",        Verdict::cannot_prove, "lost at a call"},
  {"deep_frame",     "copy_1",         Verdict::cannot_prove, "frame bound"},
  {"stack_order",    "copy_1",         Verdict::differs,      "0x00000000"},
  {"slot_order",     "copy_1",         Verdict::differs,      "0x00000000"},
  {"far_order",      "copy_1",         Verdict::differs,      "0x00000000"},
  {"wide_split",     "below3_1",       Verdict::cannot_prove, "split bound"},
  {"split_pop",      "copy_1",         Verdict::cannot_prove, "stack pointer moved"},
  {"got_read",       "decay_1",        Verdict::cannot_prove, "a GOT slot"},
  // the work of deciding by cases
  {"case_storm",     "scale_1",        Verdict::cannot_prove, "(work bound)"},
};
// clang-format on

TEST(Prove, NoWrongKernelIsProven) {
  for (const Wrong& w : kWrong) {
    const catalog::Kernel& k = kernel(w.kernel);
    const Proof p = prove(k, fs::path(PROVER_WRONG_DIR) / w.folder / k.library());
    EXPECT_EQ(p.verdict, w.verdict) << w.folder << ": " << described(p);
    const std::string text = p.why + " " + p.machine_part + " " + p.model_part;
    EXPECT_NE(text.find(w.reason), std::string::npos) << w.folder << ": " << described(p);
    if (p.verdict == Verdict::differs) {
      EXPECT_NE(p.machine_part, p.model_part) << w.folder;
      EXPECT_FALSE(p.machine_part.empty()) << w.folder;
    }
  }
}

TEST(Prove, CorrectKernelsArrangedOtherwiseAreProven) {
  for (auto [folder, name] : {std::pair{"other_order", "plus_1"}, std::pair{"branchy_select", "below3_1"},
                              // a spanning load, a comparison of stack addresses, a frame with
                              // push $0 and leave and gcc's alias check, a high-byte register
                              std::pair{"high_half", "copy_1"}, std::pair{"stack_order_ok", "copy_1"},
                              std::pair{"frame_forms", "copy_1"}, std::pair{"high_byte", "below3_1"},
                              // lane sums reloaded from one 8-byte store, a byte's zero test at 32
                              // bits, the max step as a negated min of negations
                              std::pair{"lane_reload", "dot_40"}, std::pair{"wide_zero_test", "invert_1"},
                              std::pair{"max_through_min", "rowpeak_32x40"}}) {
    const catalog::Kernel& k = kernel(name);
    const Proof p = prove(k, fs::path(PROVER_WRONG_DIR) / folder / k.library());
    EXPECT_EQ(p.verdict, Verdict::proven) << folder << ": " << described(p);
  }
  // The branching one was followed down both sides.
  const Proof p = prove(kernel("below3_1"), fs::path(PROVER_WRONG_DIR) / "branchy_select" / "below3_1.so");
  EXPECT_GE(p.paths, 3u);
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::string item;
  for (std::istringstream in(list); std::getline(in, item, ',');) out.push_back(item);
  return out;
}

// Plain C as other compilers make it is proven where the kernel has no
// aligned slot. Where it has, the scalar or unaligned accesses the
// compilers make of a C loop break the alignment mark's demand (aligned
// 16-byte accesses only) and are refused for it; proven against the same
// kernel with no slot marked aligned, what the code computes is checked
// all the same. At -O0 every value goes through the stack (bytes read that
// were never written, setcc into a register that held a pointer) and is
// proven too, but for the exceptions below, each refused for its reason.
TEST(Prove, PlainCFromOtherCompilersIsProven) {
  struct Exception {
    const char* build;
    const char* kernel;
    const char* reason;
  };
  const Exception exceptions[] = {
      // m > x ? m : x compiled as a jump: a branch on the data at each of
      // the 1 280 max steps, and the paths are followed, not merged.
      {"gcc-O0", "rowpeak_32x40", "more than 256 paths"},
      {"clang-O0", "rowpeak_32x40", "more than 256 paths"},
      // The products' array zeroed by a call of memset: a kernel calls
      // nothing but its maths function.
      {"clang-O0", "dot_40", "imports memset"},
  };
  const std::vector<std::string> builds = split(PROVER_PLAIN_BUILDS);
  EXPECT_GE(builds.size(), 9u);  // gcc at five levels, clang at four
  std::size_t proven = 0, excepted = 0;
  for (const std::string& build : builds) {
    for (const std::string& name : split(PROVER_PLAIN_KERNELS)) {
      const catalog::Kernel& k = kernel(name);
      const fs::path file = fs::path(PROVER_PLAIN_DIR) / build / k.library();
      std::vector<catalog::Slot> slots(k.slots.begin(), k.slots.end());
      bool marked = false;
      for (catalog::Slot& sl : slots) marked |= std::exchange(sl.aligned, false);
      catalog::Kernel unmarked = k;
      unmarked.slots = slots;
      const Proof p = prove(unmarked, file);
      const Exception* e = nullptr;
      for (const Exception& x : exceptions) e = build == x.build && name == x.kernel ? &x : e;
      if (e != nullptr) {
        ++excepted;
        EXPECT_EQ(p.verdict, Verdict::cannot_prove) << build << " " << name << ": " << described(p);
        EXPECT_NE(p.why.find(e->reason), std::string::npos) << build << " " << name << ": " << described(p);
        continue;
      }
      proven += p.verdict == Verdict::proven;
      EXPECT_EQ(p.verdict, Verdict::proven) << build << " " << name << ": " << described(p);
      if (!marked) continue;
      const Proof q = prove(k, file);
      EXPECT_EQ(q.verdict, Verdict::cannot_prove) << build << " " << name;
      EXPECT_NE(q.why.find("a slot marked aligned is read and written with aligned 16-byte accesses only"),
                std::string::npos)
          << build << " " << name << ": " << described(q);
    }
  }
  EXPECT_EQ(excepted, std::size(exceptions));
  std::printf("plain C: %zu of %zu builds proven, %zu listed exceptions\n", proven,
              builds.size() * split(PROVER_PLAIN_KERNELS).size(), excepted);
}

// Four-lane kernels written with SSE intrinsics keep the alignment mark's
// demand at every level of both compilers, -O0's values on the stack
// included, and are proven against the kernel as the catalog has it.
TEST(Prove, SseIntrinsicsFromOtherCompilersAreProven) {
  for (const std::string& build : split(PROVER_PLAIN_BUILDS)) {
    for (const std::string& name : split(PROVER_PLAIN_SSE_KERNELS)) {
      const catalog::Kernel& k = kernel(name);
      const Proof p = prove(k, fs::path(PROVER_PLAIN_DIR) / ("sse-" + build) / k.library());
      EXPECT_EQ(p.verdict, Verdict::proven) << build << " " << name << ": " << described(p);
    }
  }
}

TEST(Prove, FilesThatAreNotTheKernelAreRefusedWithTheirReason) {
  const fs::path dir = fs::path(testing::TempDir()) / ("prover_hostile_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "text.so") << "not an ELF file\n";
  {
    // The first 100 bytes of a real library: an ELF header, nothing else.
    std::ifstream in(fs::path(PROVER_PACK_DIR) / "scale_1.so", std::ios::binary);
    std::string head(100, '\0');
    in.read(head.data(), 100);
    std::ofstream(dir / "cut.so", std::ios::binary) << head;
  }
  const fs::path fifo = dir / "fifo.so";
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  const catalog::Kernel& scale = kernel("scale_1");
  const std::pair<fs::path, const char*> cases[] = {
      {dir / "missing.so", "missing.so does not exist"},
      {dir / "text.so", "not an ELF file"},
      {dir / "cut.so", "the program headers lie past the end of the file"},
      {fifo, "is a FIFO"},
      {dir, "is a directory"},
      {fs::path(PROVER_PACK_DIR) / "incf_1.so", "does not define scale_1_kernel"},
  };
  for (const auto& [file, reason] : cases) {
    const Proof p = prove(scale, file);
    EXPECT_EQ(p.verdict, Verdict::cannot_prove) << file;
    EXPECT_NE(p.why.find(reason), std::string::npos) << file << ": " << p.why;
  }
  // Another kernel's library under this kernel's entry name is judged on
  // its contents: incf_1's code is not scale_1's definition.
  fs::copy_file(fs::path(PROVER_PACK_DIR) / "incf_1.so", dir / "renamed.so",
                fs::copy_options::overwrite_existing);
  const Proof other = prove(kernel("incf_1"), dir / "renamed.so");
  EXPECT_EQ(other.verdict, Verdict::proven);
  fs::remove_all(dir);
}

// Memory as the loader maps it: below3_1 with its constant's segment
// (the one after the code's) given other flags, proven or refused as the
// page's access says, and called natively, in a child, to see what the
// processor does with the same mapping.
TEST(Prove, ALoadFromAPageWithoutReadPermissionIsAFault) {
  const catalog::Kernel& k = kernel("below3_1");
  std::ifstream in(fs::path(PROVER_PACK_DIR) / k.library(), std::ios::binary);
  const std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const fs::path dir = fs::path(testing::TempDir()) / ("prover_pages_" + std::to_string(::getpid()));
  struct Case {
    const char* name;
    std::uint32_t flags;
    Verdict verdict;
    int signal;  // the processor's: 0 when the call returns, -1 not asked
  };
  const Case cases[] = {
      {"none", 0, Verdict::cannot_prove, SIGSEGV},
      {"read_exec", PF_R | PF_X, Verdict::proven, 0},
      // Execute-only: readable on a processor without protection keys,
      // a fault on one with them; refused, whichever runs it.
      {"exec", PF_X, Verdict::cannot_prove, -1},
  };
  for (const Case& c : cases) {
    std::string bytes = original;
    Elf64_Ehdr eh;
    std::memcpy(&eh, bytes.data(), sizeof eh);
    int loads = 0;
    for (std::size_t i = 0; i < eh.e_phnum; ++i) {
      Elf64_Phdr ph;
      const std::size_t at = eh.e_phoff + i * sizeof ph;
      std::memcpy(&ph, bytes.data() + at, sizeof ph);
      if (ph.p_type != PT_LOAD || loads++ != 2) continue;
      ASSERT_EQ(ph.p_flags, static_cast<std::uint32_t>(PF_R)) << "the constants' segment";
      ph.p_flags = c.flags;
      std::memcpy(bytes.data() + at, &ph, sizeof ph);
    }
    const fs::path file = dir / c.name / k.library();
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    const Proof p = prove(k, file);
    EXPECT_EQ(p.verdict, c.verdict) << c.name << ": " << described(p);
    if (c.verdict != Verdict::proven) {
      EXPECT_NE(p.why.find("without read permission"), std::string::npos) << c.name << ": " << described(p);
    }
    if (c.signal < 0) continue;
    const pid_t pid = ::fork();
    if (pid == 0) {
      void* h = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (h == nullptr) ::_exit(3);
      auto entry = reinterpret_cast<kernel_entry>(::dlsym(h, k.entry().c_str()));
      float x = 1.0f;
      unsigned char below = 0;
      void* args[3] = {nullptr, &x, &below};
      ::_exit(entry != nullptr && entry(args) == 0 && below == 1 ? 0 : 4);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (c.signal == 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << c.name << ": status " << status;
    }
  }
  fs::remove_all(dir);
}

int run(const std::string& args) {
  const std::string cmd = std::string(KPACK_EXE) + " prove " + args + " >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(KpackProve, ExitStatusSaysWhetherEverySelectedKernelIsProven) {
  const std::string pack = std::string("--dir ") + PROVER_PACK_DIR;
  EXPECT_EQ(run(pack), 0);
  EXPECT_EQ(run(pack + " --only scale_1,pick_1 --json"), 0);
  EXPECT_EQ(run(pack + " --explain dot_40"), 0);
  EXPECT_EQ(run(std::string("--dir ") + PROVER_WRONG_DIR + "/ulp_off --only scale_1"), 1);
  EXPECT_EQ(run(std::string("--dir ") + PROVER_WRONG_DIR + "/ulp_off --only scale_1,incf_1"),
            1);  // one missing
  EXPECT_EQ(run(pack + " --only no_such_kernel"), 2);
  EXPECT_EQ(run(pack + " --explain no_such_kernel"), 2);
  EXPECT_EQ(run(pack + " --no-such-option"), 2);
}

// An element neither proven equal nor shown to differ: its two sub-terms
// are fields of their own in the JSON and lines of their own in the text,
// escaped as every byte a library gave; verify's one-line reason keeps them.
TEST(ProveReport, AnUndecidedElementReportsItsSubtermsEscaped) {
  PackProof pack;
  Proof p;
  p.why = "cannot tell whether y[0] differs (no input tried shows it)";
  p.machine_part = "fadd(x[0], \x1b[2J)";
  p.model_part = "fadd(x[0],\n1)";
  pack.rows.push_back({&kernel("scale_1"), p, false});
  const auto json = proof_json(pack)["kernels"][0];
  EXPECT_EQ(json["why"], p.why);
  EXPECT_EQ(json["subterms"]["library"], "fadd(x[0], \\x1b[2J)");
  EXPECT_EQ(json["subterms"]["definition"], "fadd(x[0],\\x0a1)");
  const std::string row = proof_row(pack.rows[0]);
  EXPECT_NE(row.find("\n      library:    fadd(x[0], \\x1b[2J)\n      definition: fadd(x[0],\\x0a1)\n"),
            std::string::npos)
      << row;
  EXPECT_EQ(reason(kernel("scale_1"), p),
            p.why + ": the library has " + p.machine_part + " where the definition has " + p.model_part);
  // A refusal that is not about two terms has no sub-terms.
  pack.rows[0].proof.machine_part.clear();
  EXPECT_FALSE(proof_json(pack)["kernels"][0].contains("subterms"));
}

}  // namespace
}  // namespace kp::prover

// The prover's reading of the machine code, checked against the processor:
// each shipped library's output terms, evaluated on inputs, give the bits
// the library itself writes when called on them.

namespace kp::prover {
namespace {

TEST(Prove, LibraryTermsEvaluateToWhatTheLibraryComputes) {
  constexpr std::uint32_t kSpecial[] = {0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x00000001,
                                        0x7F7FFFFF, 0xFF7FFFFF, 0x7F800000, 0xFF800000, 0x7FC00000,
                                        0xFFA00001, 0x4F000000, 0xCF000000, 0x41A00000, 0x40400000};
  std::mt19937 rng(0x70726f76);
  for (const catalog::Kernel& k : catalog::kernels()) {
    const Loaded loaded = load_image(fs::path(PROVER_PACK_DIR) / k.library(), k.entry());
    ASSERT_TRUE(loaded.image) << k.name << ": " << loaded.error;
    Terms terms;
    const prover::Run machine = execute(*loaded.image, k, terms);
    ASSERT_TRUE(machine.complete) << k.name << ": " << machine.stop.why;
    const host::Library lib = host::Library::open(fs::path(PROVER_PACK_DIR), k);
    for (int trial = 0; trial < 40; ++trial) {
      host::Frame frame(k);
      std::vector<std::vector<std::uint32_t>> in(k.arity() + 1);
      for (std::size_t s = 1; s <= k.arity(); ++s) {
        const catalog::Slot& sl = k.slot(s);
        for (std::size_t i = 0; i < sl.count; ++i) {
          std::uint32_t v =
              (rng() & 3) == 0 ? kSpecial[rng() % std::size(kSpecial)] : static_cast<std::uint32_t>(rng());
          if (sl.type == catalog::Type::boolean) v &= (rng() & 1) ? 0xFF : 0;
          if (sl.type == catalog::Type::i32 && (rng() & 1)) v %= 200;  // small counters as well
          in[s].push_back(v);
          if (sl.read()) frame.set(s, i, v);
        }
      }
      ASSERT_EQ(frame.call(lib.entry()), 0);
      const LeafBits leaf = [&](std::uint32_t s, std::uint32_t i) -> std::uint64_t { return in[s][i]; };
      for (const auto& [key, term] : machine.outputs) {
        const std::uint64_t want = evaluate(terms, term, leaf);
        ASSERT_EQ(frame.get(key.first, key.second), want)
            << k.name << " slot " << key.first << " element " << key.second << " trial " << trial;
      }
    }
  }
}

}  // namespace
}  // namespace kp::prover

namespace kp::prover {
namespace {

// Hostile bytes: libraries with random bytes of their code or headers
// changed. Each must come back with a verdict (within the step bound), and
// one whose code changed where it runs is never proven unless its terms
// still are the definition's, which the evaluation check above backs.
TEST(Prove, MutatedLibrariesAlwaysComeBackWithAVerdict) {
  const fs::path dir = fs::path(testing::TempDir()) / ("prover_mutants_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::mt19937 rng(0x6d757461);
  for (const char* name : {"pick_1", "colsum_32x40", "period20_1", "rowpeak_32x40"}) {
    const catalog::Kernel& k = kernel(name);
    std::ifstream in(fs::path(PROVER_PACK_DIR) / k.library(), std::ios::binary);
    const std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(original.size(), 0x1100u);
    std::size_t proven = 0, other = 0;
    for (int trial = 0; trial < 150; ++trial) {
      std::string bytes = original;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int f = 0; f < flips; ++f) {
        // Mostly the code (0x1000...), sometimes the headers.
        const std::size_t at = (rng() % 4 == 0) ? rng() % 0x400 : 0x1000 + rng() % 0x100;
        bytes[at] = static_cast<char>(rng());
      }
      const fs::path file = dir / k.library();
      std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
      const Proof p = prove(k, file);
      (p.verdict == Verdict::proven ? proven : other) += 1;
    }
    EXPECT_GT(other, 0u) << name;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kp::prover
