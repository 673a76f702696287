// The instruction audit: every instruction of a kernel library's code is
// base x86-64, SSE or SSE2, in its legacy encoding.
#include <Zydis/Zydis.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "audits.h"

namespace kp::checker::detail {
namespace {

// The ISA sets of a baseline x86-64 processor, without x87 and MMX.
bool baseline_isa(ZydisISASet set) {
  switch (set) {
    case ZYDIS_ISA_SET_I86:
    case ZYDIS_ISA_SET_I186:
    case ZYDIS_ISA_SET_I286REAL:
    case ZYDIS_ISA_SET_I386:
    case ZYDIS_ISA_SET_I486REAL:
    case ZYDIS_ISA_SET_I486:
    case ZYDIS_ISA_SET_PENTIUMREAL:
    case ZYDIS_ISA_SET_PPRO:
    case ZYDIS_ISA_SET_CMOV:
    case ZYDIS_ISA_SET_LAHF:
    case ZYDIS_ISA_SET_LONGMODE:
    case ZYDIS_ISA_SET_FAT_NOP:
    case ZYDIS_ISA_SET_PAUSE:
    case ZYDIS_ISA_SET_SSE:
    case ZYDIS_ISA_SET_SSE2:
    case ZYDIS_ISA_SET_SSE_PREFETCH:
    case ZYDIS_ISA_SET_SSEMXCSR:
      return true;
    default:
      return false;
  }
}

// Why an instruction has no place in a kernel, or nullptr.
const char* reject(const ZydisDecodedInstruction& ins, const ZydisDecodedOperand* ops) {
  switch (ins.encoding) {
    case ZYDIS_INSTRUCTION_ENCODING_LEGACY: break;
    case ZYDIS_INSTRUCTION_ENCODING_VEX: return "VEX encoding";
    case ZYDIS_INSTRUCTION_ENCODING_EVEX: return "EVEX encoding";
    case ZYDIS_INSTRUCTION_ENCODING_MVEX: return "MVEX encoding";
    case ZYDIS_INSTRUCTION_ENCODING_XOP: return "XOP encoding";
    case ZYDIS_INSTRUCTION_ENCODING_3DNOW: return "3DNow! encoding";
    default: return "unknown encoding";
  }
  switch (ins.mnemonic) {
    case ZYDIS_MNEMONIC_LDMXCSR:
    case ZYDIS_MNEMONIC_STMXCSR: return "reads or sets the caller's floating-point environment";
    case ZYDIS_MNEMONIC_SYSCALL:
    case ZYDIS_MNEMONIC_SYSENTER:
    case ZYDIS_MNEMONIC_INT:
    case ZYDIS_MNEMONIC_INT1:
    case ZYDIS_MNEMONIC_INT3:
    case ZYDIS_MNEMONIC_INTO: return "system call or trap";
    default: break;
  }
  for (unsigned i = 0; i < ins.operand_count; ++i) {
    if (ops[i].type != ZYDIS_OPERAND_TYPE_REGISTER) continue;
    switch (ZydisRegisterGetClass(ops[i].reg.value)) {
      case ZYDIS_REGCLASS_X87: return "x87 register";
      case ZYDIS_REGCLASS_MMX: return "MMX register";
      case ZYDIS_REGCLASS_YMM:
      case ZYDIS_REGCLASS_ZMM:
      case ZYDIS_REGCLASS_MASK: return "AVX register";
      default: break;
    }
  }
  if (!baseline_isa(ins.meta.isa_set)) return "not in SSE, SSE2 or base x86-64";
  return nullptr;
}

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

struct Code {
  std::string name;  // ".text", or "segment 1" when sections are stripped
  std::uint64_t address;
  const std::uint8_t* bytes;
  std::size_t size;
};

}  // namespace

std::optional<std::string> audit_code(std::span<const std::uint8_t> bytes, std::uint64_t address,
                                      std::string_view name, std::size_t* count) {
  ZydisDecoder decoder;
  ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
  ZydisFormatter formatter;
  ZydisFormatterInit(&formatter, ZYDIS_FORMATTER_STYLE_ATT);
  for (std::size_t at = 0; at < bytes.size();) {
    ZydisDecodedInstruction ins;
    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
    const std::string where = hex(address + at) + " (" + std::string(name) + "+" + hex(at) + ")";
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, bytes.data() + at, bytes.size() - at, &ins, ops))) {
      char byte[8];
      std::snprintf(byte, sizeof byte, "%02x", bytes[at]);
      return "undecodable byte " + std::string(byte) + " at " + where;
    }
    if (const char* why = reject(ins, ops)) {
      char text[256];
      ZydisFormatterFormatInstruction(&formatter, &ins, ops, ins.operand_count_visible, text,
                                      sizeof text, address + at, nullptr);
      const char* set = ZydisISASetGetString(ins.meta.isa_set);
      return std::string(text) + " at " + where + ": " + why + " (ISA set " + (set ? set : "?") + ")";
    }
    if (count != nullptr) ++*count;
    at += ins.length;
  }
  return std::nullopt;
}

Verdict audit_instructions(const std::filesystem::path& library, const catalog::Kernel&) {
  elf_version(EV_CURRENT);
  const int fd = ::open(library.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Verdict::fail("cannot open " + library.filename().string());
  Elf* e = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
  if (e == nullptr || elf_kind(e) != ELF_K_ELF) {
    if (e != nullptr) elf_end(e);
    ::close(fd);
    return Verdict::fail("cannot read " + library.filename().string() + " as ELF");
  }

  // Every executable section; without section headers, every executable
  // segment.
  std::vector<Code> code;
  std::size_t shstrndx = 0;
  elf_getshdrstrndx(e, &shstrndx);
  for (Elf_Scn* scn = elf_nextscn(e, nullptr); scn != nullptr; scn = elf_nextscn(e, scn)) {
    GElf_Shdr sh;
    if (gelf_getshdr(scn, &sh) == nullptr || !(sh.sh_flags & SHF_EXECINSTR)) continue;
    if (sh.sh_type != SHT_PROGBITS || sh.sh_size == 0) continue;
    Elf_Data* d = elf_getdata(scn, nullptr);
    if (d == nullptr || d->d_buf == nullptr) continue;
    const char* name = elf_strptr(e, shstrndx, sh.sh_name);
    code.push_back({name ? name : "?", sh.sh_addr, static_cast<const std::uint8_t*>(d->d_buf), d->d_size});
  }
  std::size_t file_size = 0;
  const char* raw = code.empty() ? elf_rawfile(e, &file_size) : nullptr;
  std::size_t nph = 0;
  if (raw != nullptr && elf_getphdrnum(e, &nph) == 0) {
    for (std::size_t i = 0; i < nph; ++i) {
      GElf_Phdr ph;
      if (gelf_getphdr(e, static_cast<int>(i), &ph) == nullptr) continue;
      if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X) || ph.p_offset + ph.p_filesz > file_size) continue;
      code.push_back({"segment " + std::to_string(i), ph.p_vaddr,
                      reinterpret_cast<const std::uint8_t*>(raw) + ph.p_offset, ph.p_filesz});
    }
  }

  Verdict verdict = Verdict::pass("");
  std::size_t count = 0;
  std::string names;
  for (const Code& c : code) {
    names += (names.empty() ? "" : ", ") + c.name;
    if (auto fault = audit_code({c.bytes, c.size}, c.address, c.name, &count)) {
      verdict = Verdict::fail(*fault);
      break;
    }
  }
  elf_end(e);
  ::close(fd);
  if (verdict.fault) return verdict;
  if (code.empty()) return Verdict::fail("no executable code found");
  return Verdict::pass(std::to_string(count) + " instructions in " + names +
                       ": base x86-64, SSE and SSE2 only");
}

}  // namespace kp::checker::detail
