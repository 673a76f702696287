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

using Fault = std::optional<std::string>;

// What the steps of the audit learn about the file, for the later steps.
struct Facts {
  std::vector<GElf_Phdr> phdrs;
  std::optional<Range> relro;
  std::size_t shstrndx = 0;
  Elf_Scn *dynsym = nullptr, *dynamic = nullptr, *versym = nullptr, *verneed = nullptr;
  std::size_t dynsym_strtab = 0;
  std::vector<std::string> needed;
  bool has_verneed = false;
  struct Undefined {
    std::string name;
    GElf_Sym sym;
    int version;  // index into the needed versions, 0 or 1 for none
  };
  std::vector<std::string> defined;
  std::vector<Undefined> undefined;
  std::optional<GElf_Sym> entry;
};

std::string joined(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
  return list;
}

// The header: a 64-bit little-endian x86-64 shared object.
Fault check_header(Elf* e) {
  if (elf_kind(e) != ELF_K_ELF) return "not an ELF file";
  GElf_Ehdr eh;
  if (gelf_getehdr(e, &eh) == nullptr) return "unreadable ELF header";
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
      eh.e_machine != EM_X86_64) {
    return "not a little-endian 64-bit x86-64 object";
  }
  if (eh.e_type != ET_DYN) return "not a shared object (e_type " + hex(eh.e_type) + ")";
  return std::nullopt;
}

// Segments: the stack, RELRO, and every writable byte inside RELRO.
Fault check_segments(Elf* e, Facts& f) {
  std::size_t nph = 0;
  if (elf_getphdrnum(e, &nph) != 0) return "unreadable program headers";
  f.phdrs.resize(nph);
  bool stack_seen = false;
  for (std::size_t i = 0; i < nph; ++i) {
    GElf_Phdr& ph = f.phdrs[i];
    if (gelf_getphdr(e, static_cast<int>(i), &ph) == nullptr) return "unreadable program header";
    if (ph.p_type == PT_GNU_RELRO) f.relro = Range{ph.p_vaddr, ph.p_vaddr + ph.p_memsz};
    if (ph.p_type == PT_GNU_STACK) {
      stack_seen = true;
      if (ph.p_flags & PF_X) return "asks for an executable stack (PT_GNU_STACK is RWX)";
    }
    if (ph.p_type == PT_TLS) return "has thread-local storage (PT_TLS)";
    if (ph.p_type == PT_INTERP) return "names a program interpreter (PT_INTERP)";
  }
  if (!stack_seen) return "no PT_GNU_STACK: the loader would make the stack executable";
  for (const GElf_Phdr& ph : f.phdrs) {
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_W) || ph.p_memsz == 0) continue;
    if (ph.p_flags & PF_X) return "a segment is both writable and executable";
    if (!f.relro || !f.relro->covers(ph.p_vaddr, ph.p_vaddr + ph.p_memsz)) {
      return "writable data outside RELRO: the segment at " + hex(ph.p_vaddr) + ", " +
             std::to_string(ph.p_memsz) + " bytes, stays writable after loading";
    }
  }
  return std::nullopt;
}

// One section: no start-up code, no load-time resolvers, no writable
// allocated bytes outside RELRO; notes the tables later steps read.
Fault check_section(Elf* e, Elf_Scn* scn, Facts& f) {
  GElf_Shdr sh;
  if (gelf_getshdr(scn, &sh) == nullptr) return "unreadable section header";
  const std::string name = string_at(e, f.shstrndx, sh.sh_name);
  switch (sh.sh_type) {
    case SHT_DYNSYM: f.dynsym = scn; f.dynsym_strtab = sh.sh_link; break;
    case SHT_DYNAMIC: f.dynamic = scn; break;
    case SHT_GNU_versym: f.versym = scn; break;
    case SHT_GNU_verneed: f.verneed = scn; break;
    case SHT_GNU_verdef: return "defines symbol versions (" + name + ")";
    case SHT_RELA:
    case SHT_REL:
      if (auto fault = irelative(scn, sh)) return *fault + " (" + name + ")";
      break;
    case SHT_INIT_ARRAY:
    case SHT_FINI_ARRAY:
    case SHT_PREINIT_ARRAY:
      if (sh.sh_size > 0) return "has start-up or tear-down code (" + name + ")";
      break;
  }
  if (name == ".init" || name == ".fini" || name == ".ctors" || name == ".dtors") {
    return "has start-up or tear-down code (" + name + ")";
  }
  if ((sh.sh_flags & SHF_ALLOC) && (sh.sh_flags & SHF_WRITE) && sh.sh_size > 0 &&
      (!f.relro || !f.relro->covers(sh.sh_addr, sh.sh_addr + sh.sh_size))) {
    return "writable section " + name + " (" + std::to_string(sh.sh_size) + " bytes) lies outside RELRO";
  }
  return std::nullopt;
}

Fault check_sections(Elf* e, Facts& f) {
  std::size_t shnum = 0;
  if (elf_getshdrnum(e, &shnum) != 0 || shnum == 0) {
    return "has no section headers: the audit reads the dynamic section and symbols through them";
  }
  if (elf_getshdrstrndx(e, &f.shstrndx) != 0) return "no section header string table";
  for (Elf_Scn* scn = elf_nextscn(e, nullptr); scn != nullptr; scn = elf_nextscn(e, scn)) {
    if (auto fault = check_section(e, scn, f)) return fault;
  }
  if (f.dynamic == nullptr) return "no dynamic section";
  if (f.dynsym == nullptr) return "no dynamic symbol table";
  return std::nullopt;
}

// The dynamic section: no SONAME, search path, text relocations or start-up
// code; bound at load time.
Fault check_dynamic(Elf* e, Facts& f) {
  GElf_Shdr dyn_sh;
  gelf_getshdr(f.dynamic, &dyn_sh);
  Elf_Data* dyn_data = elf_getdata(f.dynamic, nullptr);
  bool bind_now = false;
  const std::size_t ndyn = dyn_sh.sh_entsize ? dyn_sh.sh_size / dyn_sh.sh_entsize : 0;
  for (std::size_t i = 0; dyn_data != nullptr && i < ndyn; ++i) {
    GElf_Dyn d;
    if (gelf_getdyn(dyn_data, static_cast<int>(i), &d) == nullptr) break;
    switch (d.d_tag) {
      case DT_NULL: i = ndyn; break;
      case DT_NEEDED: f.needed.emplace_back(string_at(e, dyn_sh.sh_link, d.d_un.d_val)); break;
      case DT_SONAME: return std::string("records a SONAME: ") + string_at(e, dyn_sh.sh_link, d.d_un.d_val);
      case DT_RPATH:
      case DT_RUNPATH:
        return std::string("records a library search path (") + (d.d_tag == DT_RPATH ? "RPATH" : "RUNPATH") +
               "): " + string_at(e, dyn_sh.sh_link, d.d_un.d_val);
      case DT_TEXTREL: return "has text relocations (DT_TEXTREL)";
      case DT_INIT: return "has an initialisation function (DT_INIT)";
      case DT_FINI: return "has a finalisation function (DT_FINI)";
      case DT_INIT_ARRAY: return "has initialisation functions (DT_INIT_ARRAY)";
      case DT_FINI_ARRAY: return "has finalisation functions (DT_FINI_ARRAY)";
      case DT_PREINIT_ARRAY: return "has pre-initialisation functions (DT_PREINIT_ARRAY)";
      case DT_AUXILIARY:
      case DT_FILTER: return "is a filter of another library";
      case DT_BIND_NOW: bind_now = true; break;
      case DT_FLAGS:
        if (d.d_un.d_val & DF_TEXTREL) return "has text relocations (DF_TEXTREL)";
        if (d.d_un.d_val & DF_BIND_NOW) bind_now = true;
        break;
      case DT_FLAGS_1:
        if (d.d_un.d_val & DF_1_NOW) bind_now = true;
        break;
      case DT_VERNEED: f.has_verneed = true; break;
    }
  }
  if (!bind_now) return "not bound at load time (no BIND_NOW): RELRO would leave the GOT writable";
  return std::nullopt;
}

// The dynamic symbols, defined and undefined; no indirect functions.
Fault read_symbols(Elf* e, const std::string& entry, Facts& f) {
  GElf_Shdr sym_sh;
  gelf_getshdr(f.dynsym, &sym_sh);
  Elf_Data* sym_data = elf_getdata(f.dynsym, nullptr);
  const std::size_t nsym = sym_sh.sh_entsize ? sym_sh.sh_size / sym_sh.sh_entsize : 0;
  Elf_Data* versym_data = f.versym ? elf_getdata(f.versym, nullptr) : nullptr;
  for (std::size_t i = 1; sym_data != nullptr && i < nsym; ++i) {
    GElf_Sym s;
    if (gelf_getsym(sym_data, static_cast<int>(i), &s) == nullptr) break;
    if (GELF_ST_TYPE(s.st_info) == STT_SECTION) continue;
    if (GELF_ST_TYPE(s.st_info) == STT_GNU_IFUNC) {
      return "has an indirect function, whose resolver runs at load time";
    }
    const std::string name = string_at(e, f.dynsym_strtab, s.st_name);
    if (s.st_shndx == SHN_UNDEF) {
      int version = 0;
      GElf_Versym vs;
      if (versym_data != nullptr && gelf_getversym(versym_data, static_cast<int>(i), &vs) != nullptr) {
        version = vs & 0x7FFF;
      }
      f.undefined.push_back({name, s, version});
      continue;
    }
    f.defined.push_back(name);
    if (name == entry) f.entry = s;
  }
  return std::nullopt;
}

// The one export: the entry, a global default-visibility function in
// executable code.
Fault check_entry(Elf* e, const std::string& entry, const Facts& f) {
  if (f.defined.size() != 1 || !f.entry) {
    return "exports " + std::to_string(f.defined.size()) + " symbols (" + joined(f.defined) +
           "), not just " + entry;
  }
  const GElf_Sym& sym = *f.entry;
  if (GELF_ST_BIND(sym.st_info) != STB_GLOBAL) return entry + " is not GLOBAL";
  if (GELF_ST_VISIBILITY(sym.st_other) != STV_DEFAULT) return entry + " does not have default visibility";
  if (GELF_ST_TYPE(sym.st_info) != STT_FUNC) return entry + " is not a FUNC";
  bool in_code = false;
  for (const GElf_Phdr& ph : f.phdrs) {
    in_code = in_code || (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) && sym.st_value >= ph.p_vaddr &&
                          sym.st_value < ph.p_vaddr + ph.p_filesz);
  }
  if (!in_code) return entry + " does not lie in an executable segment";
  if (Elf_Scn* home = elf_getscn(e, sym.st_shndx)) {
    GElf_Shdr home_sh;
    if (gelf_getshdr(home, &home_sh) == nullptr || !(home_sh.sh_flags & SHF_EXECINSTR)) {
      return entry + " does not lie in executable code";
    }
  }
  return std::nullopt;
}

// The version needs, as "file:version", and the one the import is bound at.
std::vector<std::string> version_needs(Elf* e, const Facts& f, int version, std::string& bound) {
  GElf_Shdr vn_sh;
  gelf_getshdr(f.verneed, &vn_sh);
  Elf_Data* vn_data = elf_getdata(f.verneed, nullptr);
  std::vector<std::string> versions;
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
      if (aux.vna_other == version) bound = file + ":" + name;
      if (aux.vna_next == 0) break;
      aux_at += static_cast<int>(aux.vna_next);
    }
    if (vn.vn_next == 0) break;
    offset += static_cast<int>(vn.vn_next);
  }
  return versions;
}

// The imports: nothing, or exactly the kernel's one maths function from its
// library (the system maths library) at its version.
Fault check_imports(Elf* e, const catalog::Kernel& k, const Facts& f) {
  if (k.import == nullptr) {
    if (!f.needed.empty()) return "needs " + f.needed.front() + ", and this kernel needs no library";
    if (!f.undefined.empty()) return "imports " + f.undefined.front().name + ", and this kernel imports nothing";
    if (f.has_verneed || f.verneed != nullptr) return "requires symbol versions, and imports nothing";
    return std::nullopt;
  }
  const std::string library(k.import->library);
  const std::string want = std::string(k.import->symbol) + "@" + std::string(k.import->version);
  if (f.needed.size() != 1 || f.needed.front() != library) {
    return "needs [" + joined(f.needed) + "], not exactly " + library;
  }
  if (f.undefined.size() != 1 || f.undefined.front().name != k.import->symbol) {
    std::vector<std::string> names;
    for (const Facts::Undefined& u : f.undefined) names.push_back(u.name);
    return "imports [" + joined(names) + "], not exactly " + want;
  }
  const Facts::Undefined& u = f.undefined.front();
  if (GELF_ST_BIND(u.sym.st_info) != STB_GLOBAL) return u.name + " is imported weakly";
  if (f.verneed == nullptr || u.version < 2) return u.name + " is imported without a symbol version";
  // Exactly one file, the import's library, with exactly one version.
  std::string bound;
  const std::vector<std::string> versions = version_needs(e, f, u.version, bound);
  const std::string want_bound = library + ":" + std::string(k.import->version);
  if (bound != want_bound) {
    return u.name + " is bound at " + (bound.empty() ? "no version" : bound) + ", not " + want_bound;
  }
  if (versions.size() != 1) return "requires versions [" + joined(versions) + "], not only " + want_bound;
  return std::nullopt;
}

Verdict audit(Elf* e, const catalog::Kernel& k) {
  const std::string entry = k.entry();
  Facts f;
  Fault fault = check_header(e);
  if (!fault) fault = check_segments(e, f);
  if (!fault) fault = check_sections(e, f);
  if (!fault) fault = check_dynamic(e, f);
  if (!fault) fault = read_symbols(e, entry, f);
  if (!fault) fault = check_entry(e, entry, f);
  if (!fault) fault = check_imports(e, k, f);
  if (fault) return Verdict::fail(*fault);
  if (k.import == nullptr) return Verdict::pass("exports only " + entry + "; imports nothing");
  return Verdict::pass("exports only " + entry + "; imports only " + std::string(k.import->symbol) + "@" +
                       std::string(k.import->version) + " from " + std::string(k.import->library));
}

}  // namespace

Verdict audit_elf(std::span<const std::uint8_t> bytes, const catalog::Kernel& kernel) {
  ElfFile file(bytes);
  if (file.get() == nullptr) return Verdict::fail("not an ELF file");
  return audit(file.get(), kernel);
}

}  // namespace kp::checker::detail
