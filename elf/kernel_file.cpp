// What a kernel library's file must be, judged on the loader's view alone.
#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "loader_view.h"
#include "text/text.h"

namespace kp::elf {
namespace {

using text::hex;
using text::printable;

// The first few names, for a message of one line.
std::string joined(const std::vector<std::string>& names) {
  // Caps the line for files with many or very long names: ten names give the first eight, each cut
  // to 64 bytes, then "and 2 more".
  constexpr std::size_t kShown = 8;
  std::string list;
  for (std::size_t i = 0; i < names.size() && i < kShown; ++i)
    list += (list.empty() ? "" : ", ") + names[i].substr(0, 64);
  if (names.size() > kShown) list += " and " + std::to_string(names.size() - kShown) + " more";
  return list;
}

// Carries a refusal from any depth of Judge to open_kernel, the one place that catches it. It does
// not derive from std::exception, and other exceptions such as std::bad_alloc are not caught
// there.
struct Fault {
  std::string why;
};
[[noreturn]] void refuse(std::string why) { throw Fault{std::move(why)}; }

// Returns nullptr for a type it does not list; the caller then prints the number.
const char* relocation_name(std::uint32_t type) {
  switch (type) {
    case R_X86_64_NONE: return "R_X86_64_NONE";
    case R_X86_64_64: return "R_X86_64_64";
    case R_X86_64_PC32: return "R_X86_64_PC32";
    case R_X86_64_COPY: return "R_X86_64_COPY";
    case R_X86_64_GLOB_DAT: return "R_X86_64_GLOB_DAT";
    case R_X86_64_JUMP_SLOT: return "R_X86_64_JUMP_SLOT";
    case R_X86_64_RELATIVE: return "R_X86_64_RELATIVE";
    case R_X86_64_DTPMOD64: return "R_X86_64_DTPMOD64";
    case R_X86_64_DTPOFF64: return "R_X86_64_DTPOFF64";
    case R_X86_64_TPOFF64: return "R_X86_64_TPOFF64";
    case R_X86_64_IRELATIVE: return "R_X86_64_IRELATIVE";
    case R_X86_64_RELATIVE64: return "R_X86_64_RELATIVE64";
    default: return nullptr;
  }
}

const char* table_name(Relocation::Table t) {
  switch (t) {
    case Relocation::Table::rela: return "DT_RELA";
    case Relocation::Table::jmprel: return "DT_JMPREL";
    case Relocation::Table::relr: return "DT_RELR";
  }
  return "?";
}

// Judges a view against what is expected of the kernel, stopping at the first broken rule by
// throwing Fault. It keeps references, so the view and the Expect must outlive it.
class Judge {
 public:
  Judge(const View& v, const Expect& e) : v_(v), e_(e) {}

  KernelFile run() {
    // The order matters: symbols() sets entry_, import_ and version_, and relocations() needs the
    // last two. Reaching the end means no check refused.
    segments();
    dynamic();
    symbols();
    relocations();
    KernelFile k;
    // The view is copied, so the result does not depend on the Judge or the caller's Reading. The
    // slots are moved out, which makes run() good for one call.
    k.view = v_;
    k.entry = v_.symbols[entry_].value;
    k.slots = std::move(slots_);
    return k;
  }

 private:
  // --- Segments ---------------------------------------------------------------

  void segments() {
    if (v_.interp) refuse("names a program interpreter (PT_INTERP)");
    if (v_.tls) refuse("has thread-local storage (PT_TLS)");
    if (!v_.stack) refuse("no PT_GNU_STACK: the loader would make the stack executable");
    if (v_.stack->flags & PF_X) refuse("asks for an executable stack (PT_GNU_STACK is RWX)");
    for (const Segment& s : v_.loads) {
      if (s.exec() && s.write()) refuse("a segment is both writable and executable: " + s.describe());
      // The loader zeroes such bytes by making the page writable for a
      // moment (mprotect at load time), which no kernel library needs.
      if (s.memsz > s.filesz && !s.write())
        refuse("a segment that is not writable has bytes past its file bytes: " + s.describe());
    }
    // What RELRO makes read-only after relocation: whole pages, its end
    // rounded down.
    std::uint64_t lo = 0, hi = 0;
    // With 4096-byte pages, a RELRO of 0x200 bytes at 0x3E00 gives lo 0x3000 and hi 0x4000. One of
    // 0x100 bytes ends at 0x3F00, so hi is 0x3000 and no page is covered. Without RELRO both stay
    // 0.
    if (v_.relro) {
      lo = v_.relro->vaddr / kPage * kPage;
      hi = (v_.relro->vaddr + v_.relro->memsz) / kPage * kPage;
    }
    // RELRO lies in one writable segment: made read-only after relocation,
    // its pages must not be code or another segment's.
    if (v_.relro && v_.relro->memsz != 0) {
      const Segment* home = v_.load_at(v_.relro->vaddr, v_.relro->memsz);
      if (home == nullptr || !home->write()) {
        refuse("PT_GNU_RELRO at " + hex(v_.relro->vaddr) + " does not lie in one writable segment");
      }
      for (const Segment& s : v_.loads) {
        // Both ranges are half-open, so a segment that starts exactly at hi, or ends exactly at
        // lo, does not overlap.
        if (&s != home && s.map_lo() < hi && lo < s.map_hi()) {
          refuse("PT_GNU_RELRO's pages reach into " + s.describe());
        }
      }
    }
    for (const Segment& s : v_.loads) {
      if (!s.write()) continue;
      // The segment's whole mapped range must fall within [lo, hi). A kernel library with no
      // writable segment needs no RELRO and passes this loop untouched.
      if (!v_.relro || s.map_lo() < lo || s.map_hi() > hi) {
        refuse("writable data outside RELRO: the segment at " + hex(s.vaddr) + ", " +
               std::to_string(s.memsz) + " bytes, stays writable after loading");
      }
    }
  }

  // --- Dynamic entries --------------------------------------------------------

  void dynamic() {
    bool bind_now = false;
    // refuse() does not return, so a case that ends in it cannot run on into the next. Tags are
    // taken by list: one that is not named here is refused by the default.
    for (const Dynamic& d : v_.dynamic) {
      switch (d.tag) {
        case DT_INIT: refuse("has an initialisation function (DT_INIT)");
        case DT_FINI: refuse("has a finalisation function (DT_FINI)");
        case DT_INIT_ARRAY:
        case DT_INIT_ARRAYSZ: refuse("has initialisation functions (DT_INIT_ARRAY)");
        case DT_FINI_ARRAY:
        case DT_FINI_ARRAYSZ: refuse("has finalisation functions (DT_FINI_ARRAY)");
        case DT_PREINIT_ARRAY:
        case DT_PREINIT_ARRAYSZ: refuse("has pre-initialisation functions (DT_PREINIT_ARRAY)");
        case DT_TEXTREL: refuse("has text relocations (DT_TEXTREL)");
        case DT_SONAME: refuse("records a SONAME: " + v_.soname.value_or(""));
        case DT_RPATH: refuse("records a library search path (RPATH): " + v_.rpath.value_or(""));
        case DT_RUNPATH: refuse("records a library search path (RUNPATH): " + v_.runpath.value_or(""));
        case DT_AUXILIARY:
        case DT_FILTER: refuse("is a filter of another library");
        case DT_VERDEF:
        case DT_VERDEFNUM: refuse("defines symbol versions (DT_VERDEF)");
        case DT_BIND_NOW: bind_now = true; break;
        case DT_RELACOUNT:
          // A count of 0 changes nothing in how the loader treats relocations, so it is let
          // through.
          if (d.value != 0) {
            refuse("has DT_RELACOUNT " + std::to_string(d.value) +
                   ": the loader applies that many relocations as relative, whatever their type says");
          }
          break;
        case DT_FLAGS:
          if (d.value & DF_TEXTREL) refuse("has text relocations (DF_TEXTREL)");
          // DF_BIND_NOW is the one flag allowed; clearing it from the value must leave 0.
          // DF_TEXTREL is tested earlier only to give a clearer reason.
          if (d.value & ~std::uint64_t{DF_BIND_NOW})
            refuse("has DT_FLAGS " + hex(d.value) + " beyond BIND_NOW");
          bind_now = bind_now || (d.value & DF_BIND_NOW);
          break;
        case DT_FLAGS_1:
          if (d.value & ~std::uint64_t{DF_1_NOW}) refuse("has DT_FLAGS_1 " + hex(d.value) + " beyond NOW");
          bind_now = bind_now || (d.value & DF_1_NOW);
          break;
        // What the reader has read and judges below or elsewhere.
        case DT_NEEDED:
        case DT_HASH:
        case DT_GNU_HASH:
        case DT_STRTAB:
        case DT_SYMTAB:
        case DT_STRSZ:
        case DT_SYMENT:
        case DT_RELA:
        case DT_RELASZ:
        case DT_RELAENT:
        case DT_JMPREL:
        case DT_PLTRELSZ:
        case DT_PLTREL:
        case DT_PLTGOT:
        case DT_RELR:
        case DT_RELRSZ:
        case DT_RELRENT:
        case DT_VERSYM:
        case DT_VERNEED:
        case DT_VERNEEDNUM:
        case DT_DEBUG: break;
        default:
          refuse("has dynamic entry tag " + hex(static_cast<std::uint64_t>(d.tag)) +
                 ", unknown to this reader");
      }
    }
    // Any of the three forms will do: DT_BIND_NOW, DF_BIND_NOW in DT_FLAGS, or DF_1_NOW in
    // DT_FLAGS_1. With lazy binding the loader would write GOT slots at a function's first call,
    // after loading is over.
    if (!bind_now) refuse("not bound at load time (no BIND_NOW): RELRO would leave the GOT writable");
    // The tables the loader reads lie in memory that no relocation may write.
    const std::pair<std::int64_t, const char*> tables[] = {
        {DT_SYMTAB, "DT_SYMTAB"}, {DT_STRTAB, "DT_STRTAB"}, {DT_GNU_HASH, "DT_GNU_HASH"},
        {DT_HASH, "DT_HASH"},     {DT_VERSYM, "DT_VERSYM"}, {DT_VERNEED, "DT_VERNEED"},
        {DT_RELA, "DT_RELA"},     {DT_JMPREL, "DT_JMPREL"}, {DT_RELR, "DT_RELR"}};
    for (const auto& [tag, name] : tables) {
      // A table the file does not have is passed over here.
      const auto at = v_.tag(tag);
      if (!at) continue;
      const Segment* s = v_.load_at(*at, 1);
      if (s == nullptr || s->write())
        refuse(std::string(name) + " at " + hex(*at) + " lies in writable memory");
    }
  }

  // --- Symbols: the one export and the one import ---------------------------

  void symbols() {
    std::vector<std::string> defined;
    std::vector<std::size_t> undefined;
    std::optional<std::size_t> entry;
    // Index 0 is ELF's reserved null symbol. Starting at 1 also lets entry_ and import_ use 0 for
    // "none".
    for (std::size_t i = 1; i < v_.symbols.size(); ++i) {
      const Symbol& s = v_.symbols[i];
      // Tested before the undefined symbols are set apart, so an import of this type is refused as
      // well.
      if (s.type == STT_GNU_IFUNC)
        refuse("has an indirect function, whose resolver runs at load time (" + s.name + ")");
      if (s.type == STT_SECTION) continue;
      if (s.shndx == SHN_UNDEF) {
        undefined.push_back(i);
        continue;
      }
      // Symbols of every binding are counted, local ones too, except section symbols. Two
      // definitions of the same name count as two.
      defined.push_back(s.name);
      if (s.name == e_.entry) entry = i;
    }
    if (!entry) {
      refuse("does not define " + e_.entry + " (exports " + std::to_string(defined.size()) +
             " symbols: " + joined(defined) + ")");
    }
    // The entry is known to be defined by now, so a count of 1 means it is the only definition.
    if (defined.size() != 1) {
      refuse("exports " + std::to_string(defined.size()) + " symbols (" + joined(defined) + "), not just " +
             e_.entry);
    }
    entry_ = *entry;
    check_entry(v_.symbols[entry_]);
    check_imports(undefined);
  }

  void check_entry(const Symbol& s) {
    const std::string& name = e_.entry;
    if (s.bind != STB_GLOBAL) refuse(name + " is not GLOBAL");
    if (s.visibility != STV_DEFAULT) refuse(name + " does not have default visibility");
    if (s.type != STT_FUNC) refuse(name + " is not a FUNC");
    // SHN_ABS (0xFFF1) lies within the reserved range that starts at SHN_LORESERVE (0xFF00), so it
    // is tested first to get its own reason.
    if (s.shndx == SHN_ABS)
      refuse(name + " is an absolute symbol (SHN_ABS): the loader does not add the load address");
    if (s.shndx >= SHN_LORESERVE) refuse(name + " has the reserved section index " + hex(s.shndx));
    if (s.value == 0) refuse(name + " has the value 0, which the loader's lookup skips");
    // A symbol of size 0 is looked up as one byte, so its address must still fall inside a
    // segment.
    const Segment* seg = v_.load_at(s.value, std::max<std::uint64_t>(s.size, 1));
    if (seg == nullptr || !seg->exec()) refuse(name + " does not lie in an executable segment");
    // The whole 16-bit value is compared, so 0x8001, the global version marked hidden, is refused
    // too. A file without a version table passes.
    if (s.versym && *s.versym != 1) {
      refuse(name + " has version index " + hex(*s.versym) + ", not the plain global one (1)");
    }
    // The loader finds a symbol through the hash tables, not by walking the symbol table. The
    // lookup must therefore reach this very index, not just a symbol of the same name.
    if (v_.lookup(name) != entry_)
      refuse("the hash tables do not lead to " + name + ": the loader would not find it");
    // A library stripped of its section headers is judged by its segments alone. When there are
    // headers, the index is checked against their number before it is used.
    if (!v_.sections.empty()) {
      if (s.shndx >= v_.sections.size() || !(v_.sections[s.shndx].flags & SHF_EXECINSTR)) {
        refuse(name + " does not lie in executable code (section " + std::to_string(s.shndx) + ")");
      }
    }
  }

  void check_imports(const std::vector<std::size_t>& undefined) {
    // For a kernel that imports nothing, import_ stays 0, and relocations() then refuses any
    // relocation at all.
    if (!e_.import) {
      if (!v_.needed.empty()) refuse("needs " + v_.needed.front() + ", and this kernel needs no library");
      if (!undefined.empty()) {
        refuse("imports " + v_.symbols[undefined.front()].name + ", and this kernel imports nothing");
      }
      // Version needs are refused in both forms, as parsed entries and as a bare DT_VERNEED tag
      // with no entries behind it.
      if (!v_.needs.empty() || v_.tag(DT_VERNEED)) refuse("requires symbol versions, and imports nothing");
      return;
    }
    const Import& imp = *e_.import;
    const std::string want = imp.symbol + "@" + imp.version;
    // The count is tested first, so front() is never called on an empty list; the test of `names`
    // below relies on the same order.
    if (v_.needed.size() != 1 || v_.needed.front() != imp.library) {
      refuse("needs [" + joined(v_.needed) + "], not exactly " + imp.library);
    }
    std::vector<std::string> names;
    for (std::size_t i : undefined) names.push_back(v_.symbols[i].name);
    if (undefined.size() != 1 || names.front() != imp.symbol)
      refuse("imports [" + joined(names) + "], not exactly " + want);
    import_ = undefined.front();
    const Symbol& u = v_.symbols[import_];
    // A weak import may stay unresolved without an error, which would leave the slot null and fail
    // only when it is called.
    if (u.bind != STB_GLOBAL) refuse(u.name + " is imported weakly");
    if (u.visibility != STV_DEFAULT) {
      refuse(u.name + " is imported with " +
             (u.visibility == STV_PROTECTED ? "protected"
              : u.visibility == STV_HIDDEN  ? "hidden"
                                            : "internal") +
             " visibility: the loader binds it to the library itself");
    }
    if (u.type != STT_FUNC && u.type != STT_NOTYPE) refuse(u.name + " is not imported as a function");
    // The low 15 bits are the version index, where 0 means local and 1 global, neither naming a
    // version. So 0x0001 is refused here, 0x8002 by the next test for its top bit, and 0x0002
    // passes both.
    if (!u.versym || (*u.versym & 0x7FFF) < 2) refuse(u.name + " is imported without a symbol version");
    if (*u.versym & 0x8000) refuse(u.name + " is imported at a hidden version");
    std::string bound;
    std::vector<std::string> versions;
    for (const VersionNeed& n : v_.needs) {
      versions.push_back(n.file + ":" + n.name);
      // The symbol's version index picks the entry it is bound to. Every entry is still listed in
      // `versions`, so one that no symbol uses is caught by the count below.
      if (n.index == (*u.versym & 0x7FFF)) {
        bound = n.file + ":" + n.name;
        // A loader compares the stored hash as well as the name, so a wrong hash could make the
        // version fail to match in spite of its name.
        if (n.hash != sysv_hash_of(n.name))
          refuse("the version " + n.name + " carries a hash that is not its name's");
        // A flag such as VER_FLG_WEAK would soften what the loader does when the version is
        // missing.
        if (n.flags != 0) refuse("the version " + n.name + " has flags " + hex(n.flags));
      }
    }
    const std::string want_bound = imp.library + ":" + imp.version;
    if (bound != want_bound) {
      refuse(u.name + " is bound at " + (bound.empty() ? "no version" : bound) + ", not " + want_bound);
    }
    if (versions.size() != 1) refuse("requires versions [" + joined(versions) + "], not only " + want_bound);
    // Kept for relocations(), which records it with each slot.
    version_ = imp.version;
  }

  // --- Relocations: each the import's GOT slot, written once -----------------

  void relocations() {
    std::set<std::uint64_t> targets;
    for (const Relocation& r : v_.relocations) {
      const std::string where = " at " + hex(r.offset) + " (" + table_name(r.table) + ")";
      // Tested before the general type check, which would refuse it too, but without saying that
      // code would run.
      if (r.type == R_X86_64_IRELATIVE) {
        refuse("has an IRELATIVE relocation" + where + ", whose resolver runs at load time");
      }
      if (r.type != R_X86_64_GLOB_DAT && r.type != R_X86_64_JUMP_SLOT) {
        const char* name = relocation_name(r.type);
        refuse("has a relocation of type " + (name ? std::string(name) : std::to_string(r.type)) + where +
               ", which a kernel library has no use for");
      }
      if (r.type == R_X86_64_JUMP_SLOT && r.table != Relocation::Table::jmprel) {
        refuse("has an R_X86_64_JUMP_SLOT relocation" + where + " outside DT_JMPREL");
      }
      // The test for 0 matters when there is no import: a relocation with symbol 0 would otherwise
      // equal import_ and pass.
      if (import_ == 0 || r.symbol != import_) {
        refuse("has a relocation" + where + " that binds " +
               (r.symbol == 0 ? std::string("no symbol") : v_.symbols[r.symbol].name) + ", not the import");
      }
      if (r.addend != 0) refuse("has a relocation" + where + " with addend " + std::to_string(r.addend));
      // All 8 bytes of the slot must lie in one segment, since the loader writes a whole address
      // there.
      const Segment* s = v_.load_at(r.offset, 8);
      if (s == nullptr) refuse("has a relocation" + where + " outside every segment");
      if (!s->write()) {
        refuse("has a relocation" + where + " in " + s->describe() +
               ", which is not writable (a text relocation)");
      }
      // Besides being natural for a GOT slot, alignment is what the duplicate check below relies
      // on: 0x3FD8 passes and 0x3FDC is refused.
      if (r.offset % 8 != 0) refuse("has a relocation" + where + " at an address that is not 8-byte aligned");
      const Segment& d = *v_.dynamic_segment;
      // An overlap test on half-open ranges. With a dynamic section from 0x3E00 to 0x3F00, a slot
      // at 0x3EF8 is refused and one at 0x3F00 is not. The loader reads its own instructions from
      // that section.
      if (r.offset < d.vaddr + d.memsz && d.vaddr < r.offset + 8)
        refuse("has a relocation" + where + " into the dynamic section");
      // Slots are aligned, so two relocations overlap only at one address.
      if (!targets.insert(r.offset).second) refuse("has two relocations of the slot" + where);
      // By this point the slot is known to bind the import, so its name and version_ belong
      // together. More than one slot may be recorded, as long as the addresses differ.
      slots_.push_back({r.offset, v_.symbols[r.symbol].name, version_});
    }
  }

  const View& v_;
  const Expect& e_;
  // Indices into v_.symbols, set by symbols(). entry_ is nonzero once that returns; import_ stays
  // 0 for a kernel without an import.
  std::size_t entry_ = 0, import_ = 0;
  std::string version_;
  std::vector<KernelFile::Slot> slots_;
};

}  // namespace

Opened open_kernel(std::span<const std::uint8_t> file, const Expect& expect) {
  Opened out;
  Reading r = read_view(file);
  // Judge works only on a view that was read in full; a file that cannot be parsed keeps the
  // reader's own reason.
  if (!r.ok()) {
    out.fault = r.fault;
    return out;
  }
  try {
    // `kernel` is assigned only when run() returns, so a refusal leaves it as it was and sets
    // `fault` instead.
    out.kernel = Judge(r.view, expect).run();
  } catch (const Fault& f) {
    out.fault = f.why;
  }
  return out;
}

}  // namespace kp::elf
