// The contract checks on every kernel library in the folder under test: one
// test per kernel and check, so a failure names both.
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

#include "checker/audits.h"
#include "checker/contract.h"
#include "elf/file.h"
#include "checker/sandbox.h"
#include "support.h"

namespace kp::test {
namespace {

struct KernelCheck {
  std::string kernel;
  checker::Check check;
};

void PrintTo(const KernelCheck& p, std::ostream* os) {
  *os << p.kernel << " " << checker::to_string(p.check);
}

std::vector<KernelCheck> present_pairs() {
  std::vector<KernelCheck> pairs;
  for (const std::string& name : present_kernels()) {
    for (checker::Check c : checker::all_checks()) pairs.push_back({name, c});
  }
  return pairs;
}

std::string pair_name(const testing::TestParamInfo<KernelCheck>& info) {
  return info.param.kernel + "_" + std::string(checker::to_string(info.param.check));
}

// The baseline-CPU run (an emulator without seccomp) sets this, so that the
// checks run there without the system-call filter.
const bool kUnfiltered = [] {
  const bool unfiltered = std::getenv("KERNELPACK_TEST_WITHOUT_SECCOMP") != nullptr;
  checker::allow_unfiltered_children(unfiltered);
  return unfiltered;
}();

class ContractTest : public testing::TestWithParam<KernelCheck> {};

TEST_P(ContractTest, Holds) {
  const catalog::Kernel& k = kernel(GetParam().kernel);
  const checker::Check which[] = {GetParam().check};
  const std::vector<checker::Finding> findings = checker::run_checks(kernel_dir(), k, which);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_TRUE(findings[0].passed) << k.name << ", " << checker::to_string(findings[0].check) << ": "
                                  << findings[0].detail;
}

INSTANTIATE_TEST_SUITE_P(Pack, ContractTest, testing::ValuesIn(present_pairs()), pair_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ContractTest);

// The instruction audit's verdict on single instructions: what a baseline
// x86-64 has is accepted, everything newer (or x87, MMX, the caller's MXCSR,
// system calls) is refused with its reason.
struct Encoding {
  const char* text;
  std::vector<std::uint8_t> bytes;
  const char* refused;  // a word of the reason, or nullptr when accepted
};

TEST(InstructionAudit, AcceptsBaselineAndRefusesTheRest) {
  const Encoding table[] = {
      {"movaps (%rdi), %xmm0", {0x0F, 0x28, 0x07}, nullptr},
      {"addps (%rsi), %xmm0", {0x0F, 0x58, 0x06}, nullptr},
      {"maxps %xmm1, %xmm0", {0x0F, 0x5F, 0xC1}, nullptr},
      {"addpd %xmm1, %xmm0", {0x66, 0x0F, 0x58, 0xC1}, nullptr},
      {"paddq %xmm1, %xmm0", {0x66, 0x0F, 0xD4, 0xC1}, nullptr},
      {"cvttss2si %xmm0, %eax", {0xF3, 0x0F, 0x2C, 0xC0}, nullptr},
      {"movsxd %edi, %rax", {0x48, 0x63, 0xC7}, nullptr},
      {"cmove %ecx, %eax", {0x0F, 0x44, 0xC1}, nullptr},
      {"nopw 0(%rax,%rax)", {0x66, 0x0F, 0x1F, 0x44, 0x00, 0x00}, nullptr},
      {"call *0(%rip)", {0xFF, 0x15, 0x00, 0x00, 0x00, 0x00}, nullptr},
      {"prefetcht0 (%rdi)", {0x0F, 0x18, 0x0F}, nullptr},
      {"ret", {0xC3}, nullptr},
      {"vmovaps (%rdi), %xmm0", {0xC5, 0xF8, 0x28, 0x07}, "VEX"},
      {"vmovaps (%rdi), %zmm0", {0x62, 0xF1, 0x7C, 0x48, 0x28, 0x07}, "EVEX"},
      {"andn %ecx, %eax, %eax", {0xC4, 0xE2, 0x78, 0xF2, 0xC1}, "VEX"},
      {"haddps %xmm0, %xmm0", {0xF2, 0x0F, 0x7C, 0xC0}, "SSE3"},
      {"pshufb %xmm1, %xmm0", {0x66, 0x0F, 0x38, 0x00, 0xC1}, "SSSE3"},
      {"roundps $0, %xmm0, %xmm0", {0x66, 0x0F, 0x3A, 0x08, 0xC0, 0x00}, "SSE4"},
      {"popcnt %eax, %eax", {0xF3, 0x0F, 0xB8, 0xC0}, "POPCNT"},
      {"lzcnt %eax, %eax", {0xF3, 0x0F, 0xBD, 0xC0}, "LZCNT"},
      {"tzcnt %eax, %eax", {0xF3, 0x0F, 0xBC, 0xC0}, "BMI"},
      {"endbr64", {0xF3, 0x0F, 0x1E, 0xFA}, "CET"},
      {"fld1", {0xD9, 0xE8}, "x87"},
      {"faddp %st, %st(1)", {0xDE, 0xC1}, "x87"},
      {"movq %mm1, %mm0", {0x0F, 0x6F, 0xC1}, "MMX"},
      {"paddq %mm1, %mm0", {0x0F, 0xD4, 0xC1}, "MMX"},
      {"ldmxcsr (%rsp)", {0x0F, 0xAE, 0x14, 0x24}, "floating-point environment"},
      {"stmxcsr (%rsp)", {0x0F, 0xAE, 0x1C, 0x24}, "floating-point environment"},
      {"syscall", {0x0F, 0x05}, "system call"},
      {"int3", {0xCC}, "trap"},
      {"(no instruction)", {0x0F, 0x04}, "undecodable"},
  };
  for (const Encoding& e : table) {
    const std::optional<std::string> fault = checker::detail::audit_code(e.bytes, 0x1000, ".text");
    if (e.refused == nullptr) {
      EXPECT_FALSE(fault.has_value()) << e.text << " was refused: " << *fault;
    } else if (!fault.has_value()) {
      ADD_FAILURE() << e.text << " was accepted";
    } else {
      EXPECT_NE(fault->find(e.refused), std::string::npos) << e.text << ": " << *fault;
    }
  }
}

// The audits on copies of a genuine library, each altered in one place the
// way a hostile build would be: each copy is refused with its reason, and
// the unaltered bytes pass.
struct Alteration {
  const char* what;
  std::function<void(std::vector<std::uint8_t>&)> alter;
  bool instructions;   // refused by the instruction audit, else the ELF audit
  const char* reason;  // a part of the reason
};

template <class T>
T* at(std::vector<std::uint8_t>& bytes, std::uint64_t offset) {
  return reinterpret_cast<T*>(bytes.data() + offset);
}

Elf64_Phdr* segment(std::vector<std::uint8_t>& b, std::uint32_t type, std::uint32_t flag = 0) {
  const auto* eh = at<Elf64_Ehdr>(b, 0);
  for (int i = 0; i < eh->e_phnum; ++i) {
    auto* ph = at<Elf64_Phdr>(b, eh->e_phoff + i * sizeof(Elf64_Phdr));
    if (ph->p_type == type && (ph->p_flags & flag) == flag) return ph;
  }
  return nullptr;
}

// The entry's symbol in the dynamic symbol table (the last defined one).
Elf64_Sym* entry_symbol(std::vector<std::uint8_t>& b) {
  const auto* eh = at<Elf64_Ehdr>(b, 0);
  for (int i = 0; i < eh->e_shnum; ++i) {
    const auto* sh = at<Elf64_Shdr>(b, eh->e_shoff + i * sizeof(Elf64_Shdr));
    if (sh->sh_type != SHT_DYNSYM) continue;
    Elf64_Sym* found = nullptr;
    for (std::uint64_t s = 1; s < sh->sh_size / sizeof(Elf64_Sym); ++s) {
      auto* sym = at<Elf64_Sym>(b, sh->sh_offset + s * sizeof(Elf64_Sym));
      if (sym->st_shndx != SHN_UNDEF) found = sym;
    }
    return found;
  }
  return nullptr;
}

TEST(Audits, RefuseAlteredLibraries) {
  const catalog::Kernel& k = kernel("incf_1");
  std::string why;
  const std::optional<std::vector<std::uint8_t>> genuine =
      elf::read_regular_file(kernel_dir() / k.library(), checker::kMaxLibraryBytes, &why);
  ASSERT_TRUE(genuine.has_value()) << why;
  EXPECT_FALSE(checker::detail::audit_elf(*genuine, k).fault.has_value());
  EXPECT_FALSE(checker::detail::audit_instructions(*genuine, k).fault.has_value());

  const Alteration table[] = {
      {"not ELF", [](auto& b) { b[0] = 'X'; }, false, "not an ELF file"},
      {"an executable", [](auto& b) { at<Elf64_Ehdr>(b, 0)->e_type = ET_EXEC; }, false,
       "not a shared object"},
      {"an executable stack", [](auto& b) { segment(b, PT_GNU_STACK)->p_flags |= PF_X; }, false,
       "executable stack"},
      {"a writable code segment", [](auto& b) { segment(b, PT_LOAD, PF_X)->p_flags |= PF_W; }, false,
       "both writable and executable"},
      {"an indirect function",
       [](auto& b) { entry_symbol(b)->st_info = ELF64_ST_INFO(STB_GLOBAL, STT_GNU_IFUNC); }, false,
       "indirect function"},
      {"the entry outside the code", [](auto& b) { entry_symbol(b)->st_value = 0x10; }, false,
       "does not lie in an executable segment"},
      // Past the end of the code segment but in its last page, which the
      // loader maps executable too.
      {"a system call in the code page's tail",
       [](auto& b) {
         const Elf64_Phdr* code = segment(b, PT_LOAD, PF_X);
         b[code->p_offset + code->p_filesz + 2] = 0x0F;
         b[code->p_offset + code->p_filesz + 3] = 0x05;
       },
       true, "system call"},
  };
  for (const Alteration& a : table) {
    std::vector<std::uint8_t> bytes = *genuine;
    a.alter(bytes);
    const checker::detail::Verdict v =
        a.instructions ? checker::detail::audit_instructions(bytes, k) : checker::detail::audit_elf(bytes, k);
    ASSERT_TRUE(v.fault.has_value()) << a.what << " was accepted";
    EXPECT_NE(v.fault->find(a.reason), std::string::npos) << a.what << ": " << *v.fault;
  }
}

// The instruction audit counts against the run's time limit: once it has
// expired, the audit refuses instead of decoding on.
TEST(Audits, TheInstructionAuditStopsAtTheTimeLimit) {
  const catalog::Kernel& k = kernel("incf_1");
  std::string why;
  const std::optional<std::vector<std::uint8_t>> bytes =
      elf::read_regular_file(kernel_dir() / k.library(), checker::kMaxLibraryBytes, &why);
  ASSERT_TRUE(bytes.has_value()) << why;
  const checker::TimeLimit limit = checker::TimeLimit::seconds_from_now(1);
  EXPECT_FALSE(checker::detail::audit_instructions(*bytes, k, &limit).fault.has_value());
  while (!limit.expired()) ::usleep(20000);
  const checker::detail::Verdict late = checker::detail::audit_instructions(*bytes, k, &limit);
  ASSERT_TRUE(late.fault.has_value());
  EXPECT_NE(late.fault->find("the instruction audit took longer than 1 s"), std::string::npos) << *late.fault;
}

// The import audit holds a library to its kernel's import in the catalog:
// the maths library by name, the function and its version. The genuine
// lnscore_1 passes; against an import that differs in any of the three it
// is refused, with the difference named.
TEST(Audits, RefuseAnImportOtherThanTheCatalogs) {
  const catalog::Kernel& k = kernel("lnscore_1");
  ASSERT_NE(k.import, nullptr);
  std::string why;
  const std::optional<std::vector<std::uint8_t>> bytes =
      elf::read_regular_file(kernel_dir() / k.library(), checker::kMaxLibraryBytes, &why);
  ASSERT_TRUE(bytes.has_value()) << why;
  EXPECT_FALSE(checker::detail::audit_elf(*bytes, k).fault.has_value());

  const struct {
    catalog::Import import;
    const char* reason;
  } table[] = {
      {{k.import->symbol, k.import->version, "libc.so.6"}, "needs [libm.so.6], not exactly libc.so.6"},
      {{"expf", k.import->version}, "imports [logf], not exactly expf@GLIBC_2.27"},
      {{k.import->symbol, "GLIBC_2.2.5"}, "bound at libm.so.6:GLIBC_2.27, not libm.so.6:GLIBC_2.2.5"},
  };
  for (const auto& row : table) {
    catalog::Kernel other = k;
    other.import = &row.import;
    const checker::detail::Verdict v = checker::detail::audit_elf(*bytes, other);
    ASSERT_TRUE(v.fault.has_value()) << row.reason << " was accepted";
    EXPECT_NE(v.fault->find(row.reason), std::string::npos) << *v.fault;
  }
  catalog::Kernel none = k;
  none.import = nullptr;
  const checker::detail::Verdict v = checker::detail::audit_elf(*bytes, none);
  ASSERT_TRUE(v.fault.has_value());
  EXPECT_NE(v.fault->find("needs libm.so.6, and this kernel needs no library"), std::string::npos)
      << *v.fault;
}

}  // namespace
}  // namespace kp::test
