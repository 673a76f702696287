// A library file as the system's dynamic loader sees it, read from its
// bytes without loading or running anything: the program headers by the
// loader's count, the dynamic entries one by one up to DT_NULL, the symbol
// table at DT_SYMTAB sized by the hash tables, the relocations of
// DT_RELA, DT_JMPREL and DT_RELR, and the version needs of DT_VERNEED.
//
// Section headers decide nothing here. They are read only to be compared
// with the loader's view (and, separately, by libelf): a file whose section
// headers describe other tables, sizes or types than the loader reads is
// refused with the disagreement named, because a tool that trusts them
// would see another library than the one that runs.
//
// Every read is bounds-checked; every count is capped; the work is linear
// in the file's size. This is the one reader of kernel libraries: the ELF
// and instruction audits of kpack verify and the prover of kpack prove all
// take what they know of a file from here, so they cannot disagree on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kp::elf {

// The caps. No kernel library comes near any of them (the largest of the
// pack is under 20 KiB with 8 program headers, 15 dynamic entries, 3
// symbols, 1 relocation and 17 sections).
// A file, a loaded segment's bytes in memory, and the whole span of pages
// the loader reserves for the segments (first page to last) are capped
// here alone: kpack verify, call and prove and the trust component refuse
// the same files for the same reason.
inline constexpr std::size_t kMaxFileBytes = 4u << 20;
inline constexpr std::uint64_t kMaxSegmentBytes = 4u << 20;
inline constexpr std::uint64_t kMaxMappedBytes = 8u << 20;
inline constexpr std::size_t kMaxProgramHeaders = 32;
inline constexpr std::size_t kMaxDynamicEntries = 256;
inline constexpr std::size_t kMaxSymbols = 1024;
inline constexpr std::size_t kMaxRelocations = 1024;
inline constexpr std::size_t kMaxVersionNeeds = 64;
inline constexpr std::size_t kMaxSections = 256;
inline constexpr std::size_t kMaxName = 1024;  // bytes of one name
inline constexpr std::uint64_t kPage = 4096;

struct Segment {
  std::size_t index = 0;  // among the program headers
  std::uint32_t type = 0, flags = 0;
  std::uint64_t offset = 0, vaddr = 0, filesz = 0, memsz = 0, align = 0;
  bool exec() const;
  bool write() const;
  // The pages the loader maps for a PT_LOAD, [map_lo, map_hi).
  std::uint64_t map_lo() const { return vaddr / kPage * kPage; }
  std::uint64_t map_hi() const { return (vaddr + memsz + kPage - 1) / kPage * kPage; }
  std::string describe() const;  // "segment 1 (PT_LOAD at 0x1000, 53 bytes, R E)"
};

struct Symbol {
  std::string name;
  std::uint64_t value = 0, size = 0;
  std::uint8_t bind = 0, type = 0, visibility = 0;
  std::uint16_t shndx = 0;
  std::optional<std::uint16_t> versym;  // from DT_VERSYM, when there is one
};

struct Relocation {
  enum class Table { rela, jmprel, relr };
  Table table = Table::rela;
  std::uint64_t offset = 0;
  std::uint32_t type = 0;    // R_X86_64_*; R_X86_64_RELATIVE for DT_RELR
  std::uint32_t symbol = 0;  // index into the symbols
  std::int64_t addend = 0;
};

// One version a library needs (a DT_VERNEED entry and one of its aux).
struct VersionNeed {
  std::string file, name;
  std::uint32_t hash = 0;
  std::uint16_t flags = 0, index = 0;  // vna_flags, vna_other
};

// A section header, for the comparison with the loader's view and for
// names in messages.
struct Section {
  std::size_t index = 0;
  std::string name;
  std::uint32_t type = 0, link = 0, info = 0;
  std::uint64_t flags = 0, addr = 0, offset = 0, size = 0, entsize = 0;
};

struct Dynamic {
  std::int64_t tag = 0;
  std::uint64_t value = 0;
};

struct View {
  std::span<const std::uint8_t> file;
  std::uint16_t type = 0;        // e_type
  std::vector<Segment> headers;  // every program header
  std::vector<Segment> loads;    // the PT_LOADs, in order
  std::optional<Segment> dynamic_segment, relro, stack, interp, tls;
  bool segments_read = false;       // headers and loads are complete
  std::vector<Dynamic> dynamic;     // up to, not including, DT_NULL
  std::vector<std::string> needed;  // DT_NEEDED, in order
  std::optional<std::string> soname, rpath, runpath;
  std::vector<Symbol> symbols;  // the whole table, index 0 included
  std::vector<Relocation> relocations;
  std::vector<VersionNeed> needs;
  std::vector<Section> sections;  // empty when the file has none

  // The value of a single-valued dynamic tag.
  std::optional<std::uint64_t> tag(std::int64_t t) const;
  // The PT_LOAD whose memory holds [vaddr, vaddr + size), or null.
  const Segment* load_at(std::uint64_t vaddr, std::uint64_t size) const;
  // The file's bytes at [vaddr, vaddr + size) as the loader maps them, or
  // null when they are not all file bytes of one PT_LOAD.
  const std::uint8_t* bytes_at(std::uint64_t vaddr, std::uint64_t size) const;
  // The symbol a lookup by name finds through the hash tables (DT_GNU_HASH,
  // and DT_HASH when there is one; both must find the same), or nullopt.
  std::optional<std::size_t> lookup(const std::string& name) const;

  // What lookup() needs of the hash tables.
  struct GnuHash {
    std::uint64_t at = 0;
    std::uint32_t nbuckets = 0, symoffset = 0, bloom_size = 0, bloom_shift = 0;
  };
  std::optional<GnuHash> gnu_hash;
  std::optional<std::uint64_t> sysv_hash;  // its address
};

// A run of pages and the access the loader leaves on them once the
// library is loaded and relocated.
struct Mapping {
  std::uint64_t lo = 0, hi = 0;  // [lo, hi), whole pages
  bool read = false, write = false, exec = false;
  std::string perms() const;  // "r-x", as /proc/<pid>/maps writes it
};
// The pages of every PT_LOAD at its flags (PF_R, PF_W, PF_X), in address
// order, with PT_GNU_RELRO's whole pages made read-only after relocation.
// Pages are the loader's: a segment's access covers all of its pages, and
// no two segments share one (the reader refuses that).
std::vector<Mapping> mappings(const View& v);

// What was read, and the first reason the file is not what the loader
// would run as a plain shared object (empty when it is). `view` holds what
// was read before the fault; `view.segments_read` says whether its
// segments are complete.
struct Reading {
  View view;
  std::string fault;
  bool ok() const { return fault.empty(); }
};
Reading read_view(std::span<const std::uint8_t> file);

// The System V ELF hash of a name (DT_HASH, vna_hash).
std::uint32_t sysv_hash_of(const std::string& name);

// What a kernel library must be: one export, and either no import or
// exactly one maths function from one library at one version.
struct Import {
  std::string library, symbol, version;
};
struct Expect {
  std::string entry;
  std::optional<Import> import;
};

// A kernel library as the loader would run it, once nothing of it runs at
// load time and nothing but its import's slots is written by relocations.
struct KernelFile {
  View view;
  std::uint64_t entry = 0;  // the entry's offset from the load address
  struct Slot {
    std::uint64_t address = 0;  // of the 8-byte GOT slot
    std::string symbol, version;
  };
  std::vector<Slot> slots;  // every relocation's target, each once
};

struct Opened {
  std::optional<KernelFile> kernel;
  std::string fault;  // one line, when kernel is empty
};

// read_view, then every rule of a kernel library that concerns the file:
// no load-time code (DT_INIT, DT_INIT_ARRAY, DT_PREINIT_ARRAY, DT_FINI,
// DT_FINI_ARRAY, indirect functions, IRELATIVE), no text relocation and no
// relocation but the import's GOT slots, no SONAME, search path, program
// interpreter, thread-local storage or executable stack, no segment both
// writable and executable, every writable byte inside RELRO, bound at load
// time, the one export and the catalog's import.
Opened open_kernel(std::span<const std::uint8_t> file, const Expect& expect);

}  // namespace kp::elf
