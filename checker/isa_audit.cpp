// The instruction audit: every instruction of a kernel library's code is
// base x86-64, SSE or SSE2, in its legacy encoding.
#include <Zydis/Zydis.h>
#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "audits.h"
#include "elf/loader_view.h"
#include "text/text.h"

namespace kp::checker::detail {
namespace {

using text::hex;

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
    case ZYDIS_ISA_SET_SSEMXCSR: return true;
    default: return false;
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

// A stretch of the file that the loader maps executable, decoded from its
// start: a piece of an executable segment between restart points.
struct Code {
  std::string name;  // ".text", "incf_1_kernel", or "segment 1" where nothing starts
  std::uint64_t address;
  std::span<const std::uint8_t> bytes;
};

// Every byte of the file that a PT_LOAD segment with PF_X brings into
// executable pages (the segment rounded out to whole pages), as the loader
// maps it, cut where a section or a defined function starts so that
// decoding restarts there too: an entry that lies inside an instruction of
// the decoding before it is refused, as that instruction is then cut short.
std::vector<Code> executable_code(const elf::View& v) {
  std::vector<Code> code;
  const std::span<const std::uint8_t> file = v.file;
  for (const elf::Segment& s : v.loads) {
    if (!s.exec()) continue;
    const std::uint64_t lo = s.offset / elf::kPage * elf::kPage;
    const std::uint64_t end = s.offset + s.filesz;
    if (lo >= file.size()) continue;
    const std::uint64_t hi =
        std::min<std::uint64_t>(file.size(), (end + elf::kPage - 1) / elf::kPage * elf::kPage);
    std::map<std::uint64_t, std::string> cuts{{lo, "segment " + std::to_string(s.index)}};
    for (const elf::Section& sec : v.sections) {
      if (sec.size != 0 && sec.type != SHT_NOBITS && sec.offset >= lo && sec.offset < hi)
        cuts[sec.offset] = sec.name;
    }
    for (const elf::Symbol& sym : v.symbols) {
      if (sym.shndx == SHN_UNDEF || sym.type != STT_FUNC || sym.value < s.vaddr ||
          sym.value - s.vaddr >= s.filesz)
        continue;
      cuts.emplace(s.offset + (sym.value - s.vaddr), sym.name);
    }
    for (auto it = cuts.begin(); it != cuts.end(); ++it) {
      const auto next = std::next(it);
      const std::uint64_t stop = next == cuts.end() ? hi : next->first;
      code.push_back({it->second, s.vaddr - s.offset + it->first, file.subspan(it->first, stop - it->first)});
    }
  }
  return code;
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::optional<std::string> audit_code(std::span<const std::uint8_t> bytes, std::uint64_t address,
                                      std::string_view name, std::size_t* count, const TimeLimit* limit) {
  ZydisDecoder decoder;
  ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
  ZydisFormatter formatter;
  ZydisFormatterInit(&formatter, ZYDIS_FORMATTER_STYLE_ATT);
  std::size_t decoded = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    if (limit != nullptr && decoded++ % 4096 == 0 && limit->expired()) {
      return "the instruction audit " + limit->exceeded() + " (at " + hex(address + at) + ")";
    }
    ZydisDecodedInstruction ins;
    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, bytes.data() + at, bytes.size() - at, &ins, ops))) {
      if (all_zero(bytes.subspan(at))) return std::nullopt;  // padding
      char byte[8];
      std::snprintf(byte, sizeof byte, "%02x", bytes[at]);
      return "undecodable byte " + std::string(byte) + " at " + hex(address + at) + " (" + std::string(name) +
             "+" + hex(at) + ")";
    }
    if (const char* why = reject(ins, ops)) {
      char text[256];
      ZydisFormatterFormatInstruction(&formatter, &ins, ops, ins.operand_count_visible, text, sizeof text,
                                      address + at, nullptr);
      const char* set = ZydisISASetGetString(ins.meta.isa_set);
      return std::string(text) + " at " + hex(address + at) + " (" + std::string(name) + "+" + hex(at) +
             "): " + why + " (ISA set " + (set ? set : "?") + ")";
    }
    if (count != nullptr) ++*count;
    at += ins.length;
  }
  return std::nullopt;
}

Verdict audit_instructions(std::span<const std::uint8_t> bytes, const catalog::Kernel&,
                           const TimeLimit* limit) {
  const elf::Reading reading = elf::read_view(bytes);
  if (!reading.view.segments_read) return Verdict::fail(reading.fault);
  const std::vector<Code> code = executable_code(reading.view);
  if (code.empty()) return Verdict::fail("no executable segment");
  std::size_t count = 0;
  std::string names;
  std::set<std::string> named;
  for (const Code& c : code) {
    if (named.size() < 8 && named.insert(c.name).second)
      names += (names.empty() ? "" : ", ") + c.name.substr(0, 64);
    if (auto fault = audit_code(c.bytes, c.address, c.name, &count, limit)) return Verdict::fail(*fault);
  }
  return Verdict::pass(std::to_string(count) + " instructions in the executable pages (" + names +
                       "): base x86-64, SSE and SSE2 only");
}

}  // namespace kp::checker::detail
