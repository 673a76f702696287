// The instruction audit: every instruction of a kernel library's code is
// base x86-64, SSE or SSE2, in its legacy encoding.
#include <Zydis/Zydis.h>
#include <gelf.h>
#include <libelf.h>

#include <algorithm>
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

// A stretch of the file that the loader maps executable, decoded from its
// start: a piece of an executable segment between section starts.
struct Code {
  std::string name;  // ".text", or "segment 1" where no section starts
  std::uint64_t address;
  std::span<const std::uint8_t> bytes;
};

constexpr std::uint64_t kPage = 4096;

// The file's sections, by offset, for names and decoding restarts.
struct Section {
  std::uint64_t offset, size;
  std::string name;
};

std::vector<Section> sections_of(Elf* e) {
  std::vector<Section> out;
  std::size_t shstrndx = 0;
  if (elf_getshdrstrndx(e, &shstrndx) != 0) return out;
  for (Elf_Scn* scn = elf_nextscn(e, nullptr); scn != nullptr; scn = elf_nextscn(e, scn)) {
    GElf_Shdr sh;
    if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type == SHT_NOBITS || sh.sh_size == 0) continue;
    const char* name = elf_strptr(e, shstrndx, sh.sh_name);
    out.push_back({sh.sh_offset, sh.sh_size, name ? name : "?"});
  }
  return out;
}

// Every byte of the file that a PT_LOAD segment with PF_X brings into
// executable pages (the segment rounded out to whole pages), cut where a
// section starts so that decoding restarts there.
std::vector<Code> executable_code(Elf* e, std::span<const std::uint8_t> file) {
  std::vector<Code> code;
  const std::vector<Section> sections = sections_of(e);
  std::size_t nph = 0;
  if (elf_getphdrnum(e, &nph) != 0) return code;
  for (std::size_t i = 0; i < nph; ++i) {
    GElf_Phdr ph;
    if (gelf_getphdr(e, static_cast<int>(i), &ph) == nullptr) continue;
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
    const std::uint64_t lo = ph.p_offset / kPage * kPage;
    const std::uint64_t end = ph.p_offset + ph.p_filesz;
    if (lo >= file.size() || end < ph.p_offset) continue;
    const std::uint64_t hi = std::min<std::uint64_t>(file.size(), (end + kPage - 1) / kPage * kPage);
    std::vector<std::uint64_t> cuts{lo, hi};
    for (const Section& s : sections) {
      if (s.offset > lo && s.offset < hi) cuts.push_back(s.offset);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
      std::string name = "segment " + std::to_string(i);
      for (const Section& s : sections) {
        if (s.offset == cuts[c]) name = s.name;
      }
      code.push_back({name, ph.p_vaddr - ph.p_offset + cuts[c],
                      file.subspan(cuts[c], cuts[c + 1] - cuts[c])});
    }
  }
  return code;
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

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
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, bytes.data() + at, bytes.size() - at, &ins, ops))) {
      if (all_zero(bytes.subspan(at))) return std::nullopt;  // padding
      char byte[8];
      std::snprintf(byte, sizeof byte, "%02x", bytes[at]);
      return "undecodable byte " + std::string(byte) + " at " + hex(address + at) + " (" +
             std::string(name) + "+" + hex(at) + ")";
    }
    if (const char* why = reject(ins, ops)) {
      char text[256];
      ZydisFormatterFormatInstruction(&formatter, &ins, ops, ins.operand_count_visible, text,
                                      sizeof text, address + at, nullptr);
      const char* set = ZydisISASetGetString(ins.meta.isa_set);
      return std::string(text) + " at " + hex(address + at) + " (" + std::string(name) + "+" +
             hex(at) + "): " + why + " (ISA set " + (set ? set : "?") + ")";
    }
    if (count != nullptr) ++*count;
    at += ins.length;
  }
  return std::nullopt;
}

Verdict audit_instructions(std::span<const std::uint8_t> bytes, const catalog::Kernel&) {
  elf_version(EV_CURRENT);
  Elf* e = elf_memory(reinterpret_cast<char*>(const_cast<std::uint8_t*>(bytes.data())), bytes.size());
  if (e == nullptr || elf_kind(e) != ELF_K_ELF) {
    if (e != nullptr) elf_end(e);
    return Verdict::fail("not an ELF file");
  }
  const std::vector<Code> code = executable_code(e, bytes);
  elf_end(e);
  if (code.empty()) return Verdict::fail("no executable segment");
  std::size_t count = 0;
  std::string names;
  for (const Code& c : code) {
    if (names.find(c.name) == std::string::npos) names += (names.empty() ? "" : ", ") + c.name;
    if (auto fault = audit_code(c.bytes, c.address, c.name, &count)) return Verdict::fail(*fault);
  }
  return Verdict::pass(std::to_string(count) + " instructions in the executable pages (" + names +
                       "): base x86-64, SSE and SSE2 only");
}

}  // namespace kp::checker::detail
