// The ELF audit: what the loader and a linker see of a kernel library.
#include <gelf.h>
#include <libelf.h>

#include <cstdio>
#include <string>
#include <vector>

#include "audits.h"

namespace kp::checker::detail {
namespace {

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// An ELF file read from memory that stays in place while it is read.
class ElfFile {
 public:
  explicit ElfFile(std::span<const std::uint8_t> bytes) {
    elf_version(EV_CURRENT);
    // libelf only reads memory it is given for reading.
    elf_ = elf_memory(reinterpret_cast<char*>(const_cast<std::uint8_t*>(bytes.data())), bytes.size());
  }
  ~ElfFile() {
    if (elf_ != nullptr) elf_end(elf_);
  }
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;
  Elf* get() const { return elf_; }

 private:
  Elf* elf_ = nullptr;
};

struct Range {
  std::uint64_t lo = 0, hi = 0;  // [lo, hi)
  bool covers(std::uint64_t a, std::uint64_t b) const { return a >= lo && b <= hi; }
};

const char* string_at(Elf* e, std::size_t strtab, std::size_t offset) {
  const char* s = elf_strptr(e, strtab, offset);
  return s != nullptr ? s : "";
}

// A relocation that runs code at load time (an indirect function's
// resolver), or nullopt.
std::optional<std::string> irelative(Elf_Scn* scn, const GElf_Shdr& sh) {
  Elf_Data* d = elf_getdata(scn, nullptr);
  const std::size_t n = sh.sh_entsize ? sh.sh_size / sh.sh_entsize : 0;
  for (std::size_t i = 0; d != nullptr && i < n; ++i) {
    std::uint64_t info = 0;
    GElf_Rela rela;
    GElf_Rel rel;
    if (sh.sh_type == SHT_RELA && gelf_getrela(d, static_cast<int>(i), &rela) != nullptr) info = rela.r_info;
    if (sh.sh_type == SHT_REL && gelf_getrel(d, static_cast<int>(i), &rel) != nullptr) info = rel.r_info;
    if (GELF_R_TYPE(info) == R_X86_64_IRELATIVE) {
      return "has an IRELATIVE relocation, whose resolver runs at load time";
    }
  }
  return std::nullopt;
}

Verdict audit(Elf* e, const catalog::Kernel& k) {
  const std::string entry = k.entry();
  if (elf_kind(e) != ELF_K_ELF) return Verdict::fail("not an ELF file");
  GElf_Ehdr eh;
  if (gelf_getehdr(e, &eh) == nullptr) return Verdict::fail("unreadable ELF header");
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
      eh.e_machine != EM_X86_64) {
    return Verdict::fail("not a little-endian 64-bit x86-64 object");
  }
  if (eh.e_type != ET_DYN) return Verdict::fail("not a shared object (e_type " + hex(eh.e_type) + ")");

  // Segments: the stack, RELRO, and every writable byte inside RELRO.
  std::size_t nph = 0;
  if (elf_getphdrnum(e, &nph) != 0) return Verdict::fail("unreadable program headers");
  std::vector<GElf_Phdr> phdrs(nph);
  std::optional<Range> relro;
  bool stack_seen = false;
  for (std::size_t i = 0; i < nph; ++i) {
    GElf_Phdr& ph = phdrs[i];
    if (gelf_getphdr(e, static_cast<int>(i), &ph) == nullptr) return Verdict::fail("unreadable program header");
    if (ph.p_type == PT_GNU_RELRO) relro = Range{ph.p_vaddr, ph.p_vaddr + ph.p_memsz};
    if (ph.p_type == PT_GNU_STACK) {
      stack_seen = true;
      if (ph.p_flags & PF_X) return Verdict::fail("asks for an executable stack (PT_GNU_STACK is RWX)");
    }
    if (ph.p_type == PT_TLS) return Verdict::fail("has thread-local storage (PT_TLS)");
    if (ph.p_type == PT_INTERP) return Verdict::fail("names a program interpreter (PT_INTERP)");
  }
  if (!stack_seen) return Verdict::fail("no PT_GNU_STACK: the loader would make the stack executable");
  for (const GElf_Phdr& ph : phdrs) {
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_W) || ph.p_memsz == 0) continue;
    if (ph.p_flags & PF_X) return Verdict::fail("a segment is both writable and executable");
    if (!relro || !relro->covers(ph.p_vaddr, ph.p_vaddr + ph.p_memsz)) {
      return Verdict::fail("writable data outside RELRO: the segment at " + hex(ph.p_vaddr) + ", " +
                           std::to_string(ph.p_memsz) + " bytes, stays writable after loading");
    }
  }

  // Sections: no writable allocated section outside RELRO, no start-up code.
  std::size_t shnum = 0, shstrndx = 0;
  if (elf_getshdrnum(e, &shnum) != 0 || shnum == 0) {
    return Verdict::fail("has no section headers: the audit reads the dynamic section and symbols through them");
  }
  if (elf_getshdrstrndx(e, &shstrndx) != 0) return Verdict::fail("no section header string table");
  Elf_Scn* dynsym = nullptr;
  Elf_Scn* dynamic = nullptr;
  Elf_Scn* versym = nullptr;
  Elf_Scn* verneed = nullptr;
  std::size_t dynsym_strtab = 0;
  for (Elf_Scn* scn = elf_nextscn(e, nullptr); scn != nullptr; scn = elf_nextscn(e, scn)) {
    GElf_Shdr sh;
    if (gelf_getshdr(scn, &sh) == nullptr) return Verdict::fail("unreadable section header");
    const std::string name = string_at(e, shstrndx, sh.sh_name);
    switch (sh.sh_type) {
      case SHT_DYNSYM: dynsym = scn; dynsym_strtab = sh.sh_link; break;
      case SHT_DYNAMIC: dynamic = scn; break;
      case SHT_GNU_versym: versym = scn; break;
      case SHT_GNU_verneed: verneed = scn; break;
      case SHT_GNU_verdef: return Verdict::fail("defines symbol versions (" + name + ")");
      case SHT_RELA:
      case SHT_REL:
        if (auto fault = irelative(scn, sh)) return Verdict::fail(*fault + " (" + name + ")");
        break;
      case SHT_INIT_ARRAY:
      case SHT_FINI_ARRAY:
      case SHT_PREINIT_ARRAY:
        if (sh.sh_size > 0) return Verdict::fail("has start-up or tear-down code (" + name + ")");
        break;
    }
    if (name == ".init" || name == ".fini" || name == ".ctors" || name == ".dtors") {
      return Verdict::fail("has start-up or tear-down code (" + name + ")");
    }
    if ((sh.sh_flags & SHF_ALLOC) && (sh.sh_flags & SHF_WRITE) && sh.sh_size > 0 &&
        (!relro || !relro->covers(sh.sh_addr, sh.sh_addr + sh.sh_size))) {
      return Verdict::fail("writable section " + name + " (" + std::to_string(sh.sh_size) +
                           " bytes) lies outside RELRO");
    }
  }
  if (dynamic == nullptr) return Verdict::fail("no dynamic section");
  if (dynsym == nullptr) return Verdict::fail("no dynamic symbol table");

  // The dynamic section.
  GElf_Shdr dyn_sh;
  gelf_getshdr(dynamic, &dyn_sh);
  Elf_Data* dyn_data = elf_getdata(dynamic, nullptr);
  std::vector<std::string> needed;
  bool bind_now = false, has_verneed = false;
  const std::size_t ndyn = dyn_sh.sh_entsize ? dyn_sh.sh_size / dyn_sh.sh_entsize : 0;
  for (std::size_t i = 0; dyn_data != nullptr && i < ndyn; ++i) {
    GElf_Dyn d;
    if (gelf_getdyn(dyn_data, static_cast<int>(i), &d) == nullptr) break;
    switch (d.d_tag) {
      case DT_NULL: i = ndyn; break;
      case DT_NEEDED: needed.emplace_back(string_at(e, dyn_sh.sh_link, d.d_un.d_val)); break;
      case DT_SONAME:
        return Verdict::fail(std::string("records a SONAME: ") + string_at(e, dyn_sh.sh_link, d.d_un.d_val));
      case DT_RPATH:
      case DT_RUNPATH:
        return Verdict::fail(std::string("records a library search path (") +
                             (d.d_tag == DT_RPATH ? "RPATH" : "RUNPATH") +
                             "): " + string_at(e, dyn_sh.sh_link, d.d_un.d_val));
      case DT_TEXTREL: return Verdict::fail("has text relocations (DT_TEXTREL)");
      case DT_INIT: return Verdict::fail("has an initialisation function (DT_INIT)");
      case DT_FINI: return Verdict::fail("has a finalisation function (DT_FINI)");
      case DT_INIT_ARRAY: return Verdict::fail("has initialisation functions (DT_INIT_ARRAY)");
      case DT_FINI_ARRAY: return Verdict::fail("has finalisation functions (DT_FINI_ARRAY)");
      case DT_PREINIT_ARRAY: return Verdict::fail("has pre-initialisation functions (DT_PREINIT_ARRAY)");
      case DT_AUXILIARY:
      case DT_FILTER: return Verdict::fail("is a filter of another library");
      case DT_BIND_NOW: bind_now = true; break;
      case DT_FLAGS:
        if (d.d_un.d_val & DF_TEXTREL) return Verdict::fail("has text relocations (DF_TEXTREL)");
        if (d.d_un.d_val & DF_BIND_NOW) bind_now = true;
        break;
      case DT_FLAGS_1:
        if (d.d_un.d_val & DF_1_NOW) bind_now = true;
        break;
      case DT_VERNEED: has_verneed = true; break;
    }
  }
  if (!bind_now) return Verdict::fail("not bound at load time (no BIND_NOW): RELRO would leave the GOT writable");

  // Symbols: one defined, the entry; undefined only the one maths import.
  GElf_Shdr sym_sh;
  gelf_getshdr(dynsym, &sym_sh);
  Elf_Data* sym_data = elf_getdata(dynsym, nullptr);
  const std::size_t nsym = sym_sh.sh_entsize ? sym_sh.sh_size / sym_sh.sh_entsize : 0;
  Elf_Data* versym_data = versym ? elf_getdata(versym, nullptr) : nullptr;
  std::vector<std::string> defined;
  struct Undefined {
    std::string name;
    GElf_Sym sym;
    int version;  // index into the needed versions, 0 or 1 for none
  };
  std::vector<Undefined> undefined;
  const GElf_Sym* entry_sym = nullptr;
  GElf_Sym entry_copy;
  for (std::size_t i = 1; sym_data != nullptr && i < nsym; ++i) {
    GElf_Sym s;
    if (gelf_getsym(sym_data, static_cast<int>(i), &s) == nullptr) break;
    if (GELF_ST_TYPE(s.st_info) == STT_SECTION) continue;
    if (GELF_ST_TYPE(s.st_info) == STT_GNU_IFUNC) {
      return Verdict::fail("has an indirect function, whose resolver runs at load time");
    }
    const std::string name = string_at(e, dynsym_strtab, s.st_name);
    if (s.st_shndx == SHN_UNDEF) {
      int version = 0;
      GElf_Versym vs;
      if (versym_data != nullptr && gelf_getversym(versym_data, static_cast<int>(i), &vs) != nullptr) {
        version = vs & 0x7FFF;
      }
      undefined.push_back({name, s, version});
      continue;
    }
    defined.push_back(name);
    if (name == entry) {
      entry_copy = s;
      entry_sym = &entry_copy;
    }
  }
  if (defined.size() != 1 || entry_sym == nullptr) {
    std::string list;
    for (const std::string& n : defined) list += (list.empty() ? "" : ", ") + n;
    return Verdict::fail("exports " + std::to_string(defined.size()) + " symbols (" + list +
                         "), not just " + entry);
  }
  if (GELF_ST_BIND(entry_sym->st_info) != STB_GLOBAL) return Verdict::fail(entry + " is not GLOBAL");
  if (GELF_ST_VISIBILITY(entry_sym->st_other) != STV_DEFAULT) {
    return Verdict::fail(entry + " does not have default visibility");
  }
  if (GELF_ST_TYPE(entry_sym->st_info) != STT_FUNC) return Verdict::fail(entry + " is not a FUNC");
  bool entry_in_code = false;
  for (const GElf_Phdr& ph : phdrs) {
    entry_in_code = entry_in_code || (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) &&
                                      entry_sym->st_value >= ph.p_vaddr &&
                                      entry_sym->st_value < ph.p_vaddr + ph.p_filesz);
  }
  if (!entry_in_code) return Verdict::fail(entry + " does not lie in an executable segment");
  if (Elf_Scn* home = elf_getscn(e, entry_sym->st_shndx)) {
    GElf_Shdr home_sh;
    if (gelf_getshdr(home, &home_sh) == nullptr || !(home_sh.sh_flags & SHF_EXECINSTR)) {
      return Verdict::fail(entry + " does not lie in executable code");
    }
  }

  if (k.import == nullptr) {
    if (!needed.empty()) return Verdict::fail("needs " + needed.front() + ", and this kernel needs no library");
    if (!undefined.empty()) return Verdict::fail("imports " + undefined.front().name + ", and this kernel imports nothing");
    if (has_verneed || verneed != nullptr) return Verdict::fail("requires symbol versions, and imports nothing");
    return Verdict::pass("exports only " + entry + "; imports nothing");
  }

  const std::string want = std::string(k.import->symbol) + "@" + std::string(k.import->version);
  if (needed.size() != 1 || needed.front() != "libm.so.6") {
    std::string list;
    for (const std::string& n : needed) list += (list.empty() ? "" : ", ") + n;
    return Verdict::fail("needs [" + list + "], not exactly libm.so.6");
  }
  if (undefined.size() != 1 || undefined.front().name != k.import->symbol) {
    std::string list;
    for (const Undefined& u : undefined) list += (list.empty() ? "" : ", ") + u.name;
    return Verdict::fail("imports [" + list + "], not exactly " + want);
  }
  const Undefined& u = undefined.front();
  if (GELF_ST_BIND(u.sym.st_info) != STB_GLOBAL) return Verdict::fail(u.name + " is imported weakly");
  if (verneed == nullptr || u.version < 2) return Verdict::fail(u.name + " is imported without a symbol version");

  // The version needs: exactly one file, libm.so.6, with exactly one version.
  GElf_Shdr vn_sh;
  gelf_getshdr(verneed, &vn_sh);
  Elf_Data* vn_data = elf_getdata(verneed, nullptr);
  std::vector<std::string> versions;  // "file:version"
  std::string bound;
  int offset = 0;
  for (std::size_t n = 0; vn_data != nullptr && n < vn_sh.sh_info; ++n) {
    GElf_Verneed vn;
    if (gelf_getverneed(vn_data, offset, &vn) == nullptr) break;
    const std::string file = string_at(e, vn_sh.sh_link, vn.vn_file);
    int aux_at = offset + static_cast<int>(vn.vn_aux);
    for (unsigned a = 0; a < vn.vn_cnt; ++a) {
      GElf_Vernaux aux;
      if (gelf_getvernaux(vn_data, aux_at, &aux) == nullptr) break;
      const std::string name = string_at(e, vn_sh.sh_link, aux.vna_name);
      versions.push_back(file + ":" + name);
      if (aux.vna_other == u.version) bound = file + ":" + name;
      if (aux.vna_next == 0) break;
      aux_at += static_cast<int>(aux.vna_next);
    }
    if (vn.vn_next == 0) break;
    offset += static_cast<int>(vn.vn_next);
  }
  const std::string want_bound = "libm.so.6:" + std::string(k.import->version);
  if (bound != want_bound) {
    return Verdict::fail(u.name + " is bound at " + (bound.empty() ? "no version" : bound) +
                         ", not " + want_bound);
  }
  if (versions.size() != 1) {
    std::string list;
    for (const std::string& v : versions) list += (list.empty() ? "" : ", ") + v;
    return Verdict::fail("requires versions [" + list + "], not only " + want_bound);
  }
  return Verdict::pass("exports only " + entry + "; imports only " + want + " from libm.so.6");
}

}  // namespace

Verdict audit_elf(std::span<const std::uint8_t> bytes, const catalog::Kernel& kernel) {
  ElfFile file(bytes);
  if (file.get() == nullptr) return Verdict::fail("not an ELF file");
  return audit(file.get(), kernel);
}

}  // namespace kp::checker::detail
