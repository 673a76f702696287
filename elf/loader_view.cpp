// The loader's view of a library file: what ld.so reads, in the order and
// by the counts it reads them, each read bounds-checked and capped.
#include "loader_view.h"
#include "text/text.h"

#include <elf.h>
#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

namespace kp::elf {
namespace {

using text::hex;
using text::printable;

std::string num(std::uint64_t v) { return std::to_string(v); }

// A fault found while reading: thrown to the top of read_view.
struct Fault {
  std::string why;
};
// Every refusal in Reader ends here as a Fault, which read_view catches. Because it never returns,
// code after a check may use the value that was checked. Exceptions of other types are not turned
// into a fault and leave read_view.
[[noreturn]] void refuse(std::string why) { throw Fault{std::move(why)}; }

// A struct at a file offset, or a refusal naming what it was.
template <class T>
T read_at(std::span<const std::uint8_t> file, std::uint64_t offset, const char* what) {
  // The offset is tested first so that the subtraction cannot wrap. In a 100-byte file, a 64-byte
  // struct at offset 90 has only 10 bytes left and is refused.
  if (offset > file.size() || sizeof(T) > file.size() - offset) {
    refuse(std::string(what) + " at file offset " + hex(offset) + " lies past the end of the file (" +
           num(file.size()) + " bytes)");
  }
  T out;
  // Copied rather than cast, since a file offset need not be aligned for T.
  std::memcpy(&out, file.data() + offset, sizeof(T));
  return out;
}

// [at, at + n * size) without overflow.
bool fits(std::uint64_t at, std::uint64_t n, std::uint64_t size, std::uint64_t limit) {
  // The division keeps n * size at or below limit, so the product on the next line cannot
  // overflow. With at 64, n 10, size 56 and limit 600, the product 560 passes here but fails
  // below, where only 536 bytes remain.
  if (size != 0 && n > limit / size) return false;
  return at <= limit && n * size <= limit - at;
}

// Null means a type this reader does not know: one_header refuses it and describe prints the
// number in hex instead. PT_NULL also yields null, so callers that tolerate it must test for it
// first.
const char* phdr_type_name(std::uint32_t type) {
  switch (type) {
    case PT_LOAD: return "PT_LOAD";
    case PT_DYNAMIC: return "PT_DYNAMIC";
    case PT_INTERP: return "PT_INTERP";
    case PT_NOTE: return "PT_NOTE";
    case PT_PHDR: return "PT_PHDR";
    case PT_TLS: return "PT_TLS";
    case PT_GNU_EH_FRAME: return "PT_GNU_EH_FRAME";
    case PT_GNU_STACK: return "PT_GNU_STACK";
    case PT_GNU_RELRO: return "PT_GNU_RELRO";
    case PT_GNU_PROPERTY: return "PT_GNU_PROPERTY";
    default: return nullptr;
  }
}

// Three fixed columns, with a blank for a missing flag: PF_R with PF_X gives "R E".
std::string flags_text(std::uint32_t f) {
  std::string s;
  s += (f & PF_R) ? 'R' : ' ';
  s += (f & PF_W) ? 'W' : ' ';
  s += (f & PF_X) ? 'E' : ' ';
  return s;
}

// The hash DT_GNU_HASH is built on, wrapping modulo 2^32. The empty name gives 5381, and "a" gives
// 5381 * 33 + 97 = 177670. The bytes are taken as unsigned, or names with bytes above 127 would
// hash differently.
std::uint32_t gnu_hash_of(const std::string& name) {
  std::uint32_t h = 5381;
  for (unsigned char c : name) h = h * 33 + c;
  return h;
}

}  // namespace

// The hash DT_HASH is built on. "ab" gives 0x61, then 0x610 + 0x62 = 0x672.
std::uint32_t sysv_hash_of(const std::string& name) {
  std::uint32_t h = 0;
  for (unsigned char c : name) {
    h = (h << 4) + c;
    // The top four bits are folded back into bits 4 to 7 and then cleared, so the result stays
    // below 2^28 and the next shift by 4 loses nothing.
    const std::uint32_t g = h & 0xF0000000u;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

bool Segment::exec() const { return (flags & PF_X) != 0; }
bool Segment::write() const { return (flags & PF_W) != 0; }

std::string Mapping::perms() const {
  return std::string(read ? "r" : "-") + (write ? "w" : "-") + (exec ? "x" : "-");
}

// Splits each load into up to three pieces around the RELRO pages. With 4096-byte pages, a
// writable load mapped at 0x3000 to 0x6000 and a RELRO of 0x1310 bytes at 0x3df0, RELRO ends at
// 0x5100, which rounds down to 0x5000. The result is 0x3000 to 0x5000 read-only and 0x5000 to
// 0x6000 still writable.
std::vector<Mapping> mappings(const View& v) {
  // RELRO's end is rounded down: the loader protects whole pages only.
  std::uint64_t relro_lo = 0, relro_hi = 0;
  if (v.relro) {
    relro_lo = v.relro->vaddr / kPage * kPage;
    relro_hi = (v.relro->vaddr + v.relro->memsz) / kPage * kPage;
  }
  std::vector<Mapping> out;
  for (const Segment& s : v.loads) {
    const Mapping m{s.map_lo(), s.map_hi(), (s.flags & PF_R) != 0, s.write(), s.exec()};
    // Clamping RELRO to this mapping leaves an empty cut when the two do not meet, and also when
    // there is no RELRO and both ends are 0. An empty cut keeps the mapping whole.
    const std::uint64_t cut_lo = std::clamp(relro_lo, m.lo, m.hi), cut_hi = std::clamp(relro_hi, m.lo, m.hi);
    if (cut_lo >= cut_hi) {
      out.push_back(m);
      continue;
    }
    if (m.lo < cut_lo) out.push_back({m.lo, cut_lo, m.read, m.write, m.exec});
    out.push_back({cut_lo, cut_hi, true, false, false});  // mprotect(PROT_READ)
    if (cut_hi < m.hi) out.push_back({cut_hi, m.hi, m.read, m.write, m.exec});
  }
  return out;
}

std::string Segment::describe() const {
  const char* name = phdr_type_name(type);
  return "segment " + num(index) + " (" + (name ? name : hex(type)) + " at " + hex(vaddr) + ", " +
         num(memsz) + " bytes, " + flags_text(flags) + ")";
}

// Gives the first match. Reader::dynamic refuses a repeated tag other than DT_NEEDED, so for the
// rest the first is also the only one; DT_NEEDED values are gathered in needed instead. DT_NULL is
// not stored and so is not found here.
std::optional<std::uint64_t> View::tag(std::int64_t t) const {
  for (const Dynamic& d : dynamic) {
    if (d.tag == t) return d.value;
  }
  return std::nullopt;
}

// Finds the load whose memory holds the whole range, including the zero-filled tail past its file
// bytes. A range that crosses from one load into the next is not found. The size is compared
// before it is subtracted, so a huge size cannot wrap the test.
const Segment* View::load_at(std::uint64_t vaddr, std::uint64_t size) const {
  for (const Segment& s : loads) {
    if (vaddr >= s.vaddr && size <= s.memsz && vaddr - s.vaddr <= s.memsz - size) return &s;
  }
  return nullptr;
}

// Like load_at, but limited to filesz, so zero-filled memory gives null. The pointer goes straight
// into file and lasts only as long as the caller's buffer. It stays in range because Reader::load
// checked offset and filesz against the file size before adding the segment. Permissions are not
// looked at here.
const std::uint8_t* View::bytes_at(std::uint64_t vaddr, std::uint64_t size) const {
  for (const Segment& s : loads) {
    if (vaddr >= s.vaddr && size <= s.filesz && vaddr - s.vaddr <= s.filesz - size) {
      return file.data() + s.offset + (vaddr - s.vaddr);
    }
  }
  return nullptr;
}

namespace {

// The reader: each step fills the view or refuses.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> file) { v_.file = file; }
  View& view() { return v_; }

  // The order matters. Addresses can be resolved only once the loads are known, strings need the
  // dynamic tags, versions need the string table, and relocations are checked against the symbol
  // count. The last two steps compare what was gathered with the section headers and with libelf.
  // A refusal stops the run but leaves the earlier results in the view, and segments_read tells
  // whether the program headers were read to the end.
  void run() {
    header();
    program_headers();
    v_.segments_read = true;
    dynamic();
    strings_and_symbols();
    versions();
    relocations();
    sections();
    libelf_counts();
  }

 private:
  std::span<const std::uint8_t> f() const { return v_.file; }

  // What the loader reads at run time must be mapped readable.
  void readable(std::uint64_t vaddr, std::uint64_t size, const std::string& what) const {
    // A range in no load passes silently here. Both callers have already refused that case through
    // bytes_at, so this adds only the permission check.
    const Segment* s = v_.load_at(vaddr, size);
    if (s != nullptr && !(s->flags & PF_R))
      refuse(what + " at " + hex(vaddr) + " lies in " + s->describe() + ", which is not readable");
  }

  // Memory at a dynamic address, as the loader would read it.
  template <class T>
  T mem(std::uint64_t vaddr, const std::string& what) const {
    const std::uint8_t* p = v_.bytes_at(vaddr, sizeof(T));
    if (p == nullptr) refuse(what + " at " + hex(vaddr) + " is not in the file bytes of a loaded segment");
    readable(vaddr, sizeof(T), what);
    T out;
    std::memcpy(&out, p, sizeof(T));
    return out;
  }
  const std::uint8_t* table(std::uint64_t vaddr, std::uint64_t n, std::uint64_t size,
                            const std::string& what) const {
    // Without this the product could wrap to a small number and pass the range check: with 8-byte
    // entries, a count of 2^61 + 1 would be checked as 8 bytes.
    if (size != 0 && n > (~0ull) / size) refuse(what + " is too large");
    const std::uint8_t* p = v_.bytes_at(vaddr, n * size);
    if (p == nullptr) {
      refuse(what + " (" + num(n * size) + " bytes at " + hex(vaddr) +
             ") is not in the file bytes of one loaded segment");
    }
    readable(vaddr, n * size, what);
    return p;
  }

  // --- The ELF header ---------------------------------------------------------

  void header() {
    // The length is tested first so that memcmp does not read past a file shorter than the magic.
    if (f().size() < 4 || std::memcmp(f().data(), ELFMAG, SELFMAG) != 0) refuse("not an ELF file");
    if (f().size() > kMaxFileBytes) {
      refuse("is " + num(f().size()) + " bytes, more than the " + num(kMaxFileBytes) +
             " a kernel library may have");
    }
    // A file that has the magic but is shorter than a full header is refused by this read.
    eh_ = read_at<Elf64_Ehdr>(f(), 0, "the ELF header");
    if (eh_.e_ident[EI_CLASS] != ELFCLASS64 || eh_.e_ident[EI_DATA] != ELFDATA2LSB ||
        eh_.e_machine != EM_X86_64) {
      refuse("not a little-endian 64-bit x86-64 object");
    }
    if (eh_.e_ident[EI_VERSION] != EV_CURRENT || eh_.e_version != EV_CURRENT) refuse("unknown ELF version");
    if (eh_.e_ident[EI_OSABI] != ELFOSABI_SYSV && eh_.e_ident[EI_OSABI] != ELFOSABI_GNU) {
      refuse("OS ABI " + num(eh_.e_ident[EI_OSABI]) + " is neither System V nor GNU");
    }
    if (eh_.e_ident[EI_ABIVERSION] != 0)
      refuse("ABI version " + num(eh_.e_ident[EI_ABIVERSION]) + " is not 0");
    for (int i = EI_PAD; i < EI_NIDENT; ++i) {
      if (eh_.e_ident[i] != 0) refuse("nonzero padding in e_ident, which the loader refuses");
    }
    // Stored before the check below, so the view carries the type even when the file is refused
    // for it.
    v_.type = eh_.e_type;
    if (eh_.e_type != ET_DYN) refuse("not a shared object (e_type " + hex(eh_.e_type) + ")");
    // The headers are read below at a stride of sizeof(Elf64_Phdr), which is right only if the
    // file uses the same entry size.
    if (eh_.e_phentsize != sizeof(Elf64_Phdr)) {
      refuse("program headers of " + num(eh_.e_phentsize) + " bytes, not " + num(sizeof(Elf64_Phdr)));
    }
  }

  // --- Program headers --------------------------------------------------------

  void program_headers() {
    const std::uint64_t n = eh_.e_phnum;
    if (n == PN_XNUM) {
      refuse(
          "e_phnum is PN_XNUM (0xffff): the loader reads 65535 program headers where libelf "
          "reads section 0's count");
    }
    if (n == 0) refuse("no program headers");
    if (n > kMaxProgramHeaders) {
      refuse(num(n) + " program headers, more than the " + num(kMaxProgramHeaders) +
             " a kernel library may have");
    }
    if (!fits(eh_.e_phoff, n, sizeof(Elf64_Phdr), f().size()))
      refuse("the program headers lie past the end of the file");
    for (std::uint64_t i = 0; i < n; ++i) {
      const auto ph = read_at<Elf64_Phdr>(f(), eh_.e_phoff + i * sizeof(Elf64_Phdr), "a program header");
      Segment s;
      s.index = i;
      s.type = ph.p_type;
      s.flags = ph.p_flags;
      s.offset = ph.p_offset;
      s.vaddr = ph.p_vaddr;
      s.filesz = ph.p_filesz;
      s.memsz = ph.p_memsz;
      s.align = ph.p_align;
      // Stored before it is checked, so the view includes the header that caused a refusal.
      // PT_NULL headers are kept too, since libelf_counts compares the length of this list with
      // libelf's count.
      v_.headers.push_back(s);
      one_header(s);
    }
    // mapped_span takes the first load, so an empty list has to be refused before it runs.
    if (v_.loads.empty()) refuse("no PT_LOAD segment");
    mapped_span();
    // The loader reports the program headers (dl_iterate_phdr, unwinders)
    // from the address PT_PHDR gives: it must be where they are loaded.
    for (const Segment& s : v_.headers) {
      if (s.type != PT_PHDR) continue;
      // Null when the address is not backed by file bytes, which the pointer comparison below then
      // refuses. Equal pointers show that the mapped address leads to the same file bytes as
      // e_phoff.
      const std::uint8_t* at = v_.bytes_at(s.vaddr, n * sizeof(Elf64_Phdr));
      if (s.offset != eh_.e_phoff || s.filesz != n * sizeof(Elf64_Phdr) || at != f().data() + eh_.e_phoff) {
        refuse(s.describe() + " does not describe the program headers at file offset " + hex(eh_.e_phoff));
      }
    }
    // The loader maps each PT_LOAD over the pages it spans, in order; a
    // later one over an earlier one's pages would replace them.
    for (std::size_t i = 1; i < v_.loads.size(); ++i) {
      const Segment& a = v_.loads[i - 1];
      const Segment& b = v_.loads[i];
      // Comparing neighbours is enough: once each load starts at or above the end of the one
      // before it, none can reach back over an earlier one.
      if (b.vaddr < a.vaddr) refuse(b.describe() + " comes after " + a.describe() + " but lies below it");
      if (b.map_lo() < a.map_hi()) {
        refuse(b.describe() + " is mapped over the pages of " + a.describe() +
               " (overlapping PT_LOAD segments)");
      }
    }
  }

  // The loader reserves the pages from the first PT_LOAD's to the last's
  // in one mapping, whatever lies between them.
  void mapped_span() const {
    // Runs before the loads are known to be in order, so it takes the least and the greatest bound
    // rather than trusting the first and last entries. Two small segments at 0 and 2^46 would each
    // meet the per-segment size limit, yet their span is about 64 TiB.
    std::uint64_t lo = v_.loads.front().map_lo(), hi = 0;
    for (const Segment& s : v_.loads) {
      lo = std::min(lo, s.map_lo());
      hi = std::max(hi, s.map_hi());
    }
    if (hi - lo > kMaxMappedBytes) {
      refuse("the loaded segments span " + num(hi - lo) + " bytes of memory, more than the " +
             num(kMaxMappedBytes) + " a kernel library may map");
    }
  }

  void one_header(const Segment& s) {
    const char* name = phdr_type_name(s.type);
    // Tested before the name, because PT_NULL has none and would otherwise be refused as unknown.
    if (s.type == PT_NULL) return;
    if (name == nullptr)
      refuse("program header " + num(s.index) + " has type " + hex(s.type) + ", unknown to this reader");
    // Fills a slot of the view and refuses a second header of the same type, so that no reader can
    // pick a different one than the loader. It uses name, which is known to be non-null by now.
    auto once = [&](std::optional<Segment>& slot) {
      if (slot)
        refuse("two " + std::string(name) + " program headers (" + num(slot->index) + " and " + num(s.index) +
               ")");
      slot = s;
    };
    switch (s.type) {
      case PT_LOAD: load(s); break;
      case PT_DYNAMIC: once(v_.dynamic_segment); break;
      case PT_GNU_RELRO: once(v_.relro); break;
      case PT_GNU_STACK: once(v_.stack); break;
      case PT_INTERP: once(v_.interp); break;
      case PT_TLS: once(v_.tls); break;
      default: break;
    }
    // PT_LOAD has had the same checks in load. PT_GNU_STACK is left out because it serves for its
    // flags and describes no file bytes.
    if (s.type != PT_GNU_STACK && s.type != PT_LOAD) {
      if (s.filesz > s.memsz) refuse(s.describe() + " has more bytes in the file than in memory");
      if (s.offset > f().size() || s.filesz > f().size() - s.offset)
        refuse(s.describe() + " lies past the end of the file");
    }
  }

  void load(const Segment& s) {
    if (s.filesz > s.memsz) refuse(s.describe() + " has more bytes in the file than in memory");
    if (s.offset > f().size() || s.filesz > f().size() - s.offset) {
      refuse(s.describe() + " lies past the end of the file (offset " + hex(s.offset) + ", " + num(s.filesz) +
             " bytes, in a file of " + num(f().size()) + ")");
    }
    // 2^47 is the end of the lower half of the x86-64 address space with four-level paging. Once
    // this holds, vaddr + memsz stays below 2^47, so later sums inside a segment cannot overflow.
    if (s.vaddr >= (1ull << 47) || s.memsz >= (1ull << 47) - s.vaddr)
      refuse(s.describe() + " lies outside user memory");
    if (s.memsz > kMaxSegmentBytes) {
      refuse(s.describe() + " is larger in memory than the " + num(kMaxSegmentBytes) +
             " bytes a kernel library's segment may be");
    }
    // A file can be mapped only in whole pages, so both values must sit at the same place within a
    // page. With 4096-byte pages, address 0x3df0 and offset 0x2df0 differ by 0x1000 and pass,
    // while offset 0x2d00 leaves 0xf0 and is refused. The unsigned difference may wrap, which does
    // no harm because the page size divides 2^64.
    if ((s.vaddr - s.offset) % kPage != 0) {
      refuse(s.describe() + " has its address and file offset on different places in a page");
    }
    // A power of 2 shares no bit with the number below it: 0x1000 & 0xfff is 0, but 0x1800 &
    // 0x17ff is 0x1000. Zero is accepted and means no alignment. The remainder test below relies
    // on this when its subtraction wraps.
    if (s.align != 0 && (s.align & (s.align - 1)) != 0)
      refuse(s.describe() + " has an alignment that is not a power of 2");
    if (s.align > 1 && (s.vaddr - s.offset) % s.align != 0) {
      refuse(s.describe() + " has its address and file offset disagree modulo its alignment");
    }
    // Zero-filled executable memory would be code no file byte shows.
    if (s.exec() && s.memsz != s.filesz)
      refuse(s.describe() + " is executable and larger in memory than in the file");
    // Only a load that passed every check above gets here, which is what load_at and bytes_at
    // depend on.
    v_.loads.push_back(s);
  }

  // --- The dynamic section, entry by entry -----------------------------------

  void dynamic() {
    if (!v_.dynamic_segment) refuse("no PT_DYNAMIC program header");
    const Segment& d = *v_.dynamic_segment;
    // The load that holds the first entry. The entries after it are checked one at a time as they
    // are read.
    const Segment* home = v_.load_at(d.vaddr, sizeof(Elf64_Dyn));
    if (home == nullptr || v_.bytes_at(d.vaddr, 1) == nullptr) {
      refuse("PT_DYNAMIC at " + hex(d.vaddr) + " is not in the file bytes of a loaded segment");
    }
    // The loader goes by the address, while a tool may go by the file offset. If the two led to
    // different bytes, each would see a different dynamic section.
    if (d.offset != home->offset + (d.vaddr - home->vaddr)) {
      refuse("PT_DYNAMIC's file offset " + hex(d.offset) + " is not where its address " + hex(d.vaddr) +
             " is loaded from (" + hex(home->offset + (d.vaddr - home->vaddr)) + ")");
    }
    // The loader reads from the address until DT_NULL, whatever the sizes say.
    std::map<std::int64_t, std::size_t> seen;
    // Three things end this walk: DT_NULL, the entry cap, or mem refusing an entry that leaves the
    // file bytes of a segment.
    for (std::size_t i = 0;; ++i) {
      if (i >= kMaxDynamicEntries) {
        refuse("more than " + num(kMaxDynamicEntries) + " dynamic entries before DT_NULL");
      }
      const auto e = mem<Elf64_Dyn>(d.vaddr + i * sizeof(Elf64_Dyn), "dynamic entry " + num(i));
      if (e.d_tag == DT_NULL) {
        // Counts the DT_NULL entry too: 24 entries and the terminator make 25 * 16 = 400 bytes.
        dyn_bytes_ = (i + 1) * sizeof(Elf64_Dyn);
        break;
      }
      // DT_NEEDED may repeat, once per needed library. For other tags a repeat would make
      // View::tag, which takes the first, disagree with the loader.
      if (e.d_tag != DT_NEEDED && seen.count(e.d_tag) != 0) {
        refuse("dynamic entries " + num(seen[e.d_tag]) + " and " + num(i) + " both have tag " +
               hex(static_cast<std::uint64_t>(e.d_tag)) + ": the loader keeps only the last");
      }
      seen[e.d_tag] = i;
      // Addresses and plain numbers share the same 64 bits of the d_un union, so d_val serves for
      // both.
      v_.dynamic.push_back({e.d_tag, e.d_un.d_val});
    }
    // Only running over is refused. PT_DYNAMIC may be larger than the entries in use, as linkers
    // often leave spare DT_NULL entries at the end.
    if (dyn_bytes_ > d.filesz) {
      refuse("the dynamic entries run to DT_NULL over " + num(dyn_bytes_) + " bytes, past PT_DYNAMIC's " +
             num(d.filesz));
    }
  }

  // --- Strings and symbols ----------------------------------------------------

  std::string string_at(std::uint64_t offset, const std::string& what) const {
    // Needs strtab_ and strsz_ to be set, so strings_and_symbols must have run first. This test
    // also keeps the subtraction below from wrapping.
    if (offset >= strsz_)
      refuse(what + ": string offset " + hex(offset) + " is past DT_STRSZ (" + num(strsz_) + ")");
    const char* s = reinterpret_cast<const char*>(strtab_) + offset;
    // The extra byte leaves room for the terminator of a name of exactly kMaxName bytes.
    const std::size_t room = std::min<std::uint64_t>(strsz_ - offset, kMaxName + 1);
    const std::size_t len = strnlen(s, room);
    // Reaching room means that no terminator was found. With strsz_ 10 and offset 7, room is 3:
    // "ab" and its NUL give length 2 and pass, while three non-NUL bytes give 3 and are refused.
    if (len == room)
      refuse(what + ": a string at " + hex(offset) + " is unterminated or longer than " + num(kMaxName) +
             " bytes");
    return std::string(s, len);
  }

  void strings_and_symbols() {
    const auto strtab = v_.tag(DT_STRTAB), strsz = v_.tag(DT_STRSZ), symtab = v_.tag(DT_SYMTAB);
    if (!strtab || !strsz) refuse("no DT_STRTAB or DT_STRSZ");
    if (!symtab) refuse("no DT_SYMTAB");
    if (v_.tag(DT_SYMENT).value_or(0) != sizeof(Elf64_Sym))
      refuse("DT_SYMENT is not " + num(sizeof(Elf64_Sym)));
    // Set together with strtab_ before the first call to string_at, which reads both.
    strsz_ = *strsz;
    if (strsz_ == 0) refuse("DT_STRSZ is 0");
    strtab_ = table(*strtab, strsz_, 1, "the string table (DT_STRTAB)");
    for (const Dynamic& d : v_.dynamic) {
      switch (d.tag) {
        case DT_NEEDED: v_.needed.push_back(string_at(d.value, "DT_NEEDED")); break;
        case DT_SONAME: v_.soname = string_at(d.value, "DT_SONAME"); break;
        case DT_RPATH: v_.rpath = string_at(d.value, "DT_RPATH"); break;
        case DT_RUNPATH: v_.runpath = string_at(d.value, "DT_RUNPATH"); break;
        default: break;
      }
    }
    // No dynamic tag read here gives the length of the symbol table, so it is worked out from the
    // hash tables. It must be known before the symbol and version tables can be bounds-checked.
    const std::uint64_t count = symbol_count();
    if (count == 0) refuse("an empty symbol table");
    if (count > kMaxSymbols)
      refuse(num(count) + " symbols, more than the " + num(kMaxSymbols) + " a kernel library may have");
    const std::uint8_t* syms = table(*symtab, count, sizeof(Elf64_Sym), "the symbol table (DT_SYMTAB)");
    std::optional<std::uint64_t> versym = v_.tag(DT_VERSYM);
    // The version table runs parallel to the symbols, with one 16-bit entry for each. Without
    // DT_VERSYM, the versym of each symbol keeps its default.
    const std::uint8_t* vs = versym ? table(*versym, count, 2, "the version table (DT_VERSYM)") : nullptr;
    for (std::uint64_t i = 0; i < count; ++i) {
      Elf64_Sym raw;
      std::memcpy(&raw, syms + i * sizeof raw, sizeof raw);
      Symbol s;
      // An undefined or nameless symbol goes through here as well, so a bad name offset in any
      // entry refuses the file.
      s.name = string_at(raw.st_name, "symbol " + num(i));
      s.value = raw.st_value;
      s.size = raw.st_size;
      s.bind = ELF64_ST_BIND(raw.st_info);
      s.type = ELF64_ST_TYPE(raw.st_info);
      s.visibility = ELF64_ST_VISIBILITY(raw.st_other);
      s.shndx = raw.st_shndx;
      if (vs != nullptr) {
        std::uint16_t x;
        std::memcpy(&x, vs + 2 * i, 2);
        s.versym = x;
      }
      v_.symbols.push_back(std::move(s));
    }
  }

  // The number of symbols: what the hash tables reach, as the loader's
  // lookups see them (DT_GNU_HASH's chains, DT_HASH's nchain); both must
  // agree when both are there.
  std::uint64_t symbol_count() {
    std::optional<std::uint64_t> gnu, sysv;
    if (const auto at = v_.tag(DT_GNU_HASH)) {
      View::GnuHash h;
      h.at = *at;
      // The table starts with four 32-bit words, followed by the Bloom filter words, the buckets
      // and the chains.
      h.nbuckets = mem<std::uint32_t>(*at, "DT_GNU_HASH");
      h.symoffset = mem<std::uint32_t>(*at + 4, "DT_GNU_HASH");
      h.bloom_size = mem<std::uint32_t>(*at + 8, "DT_GNU_HASH");
      h.bloom_shift = mem<std::uint32_t>(*at + 12, "DT_GNU_HASH");
      // View::lookup takes the hash modulo this count, so zero must not get through.
      if (h.nbuckets == 0 || h.nbuckets > 4 * kMaxSymbols)
        refuse("DT_GNU_HASH has " + num(h.nbuckets) + " buckets");
      // The power of 2 is needed because lookup picks a filter word by masking with bloom_size -
      // 1.
      if (h.bloom_size == 0 || h.bloom_size > 4 * kMaxSymbols || (h.bloom_size & (h.bloom_size - 1)) != 0) {
        refuse("DT_GNU_HASH's Bloom filter has " + num(h.bloom_size) +
               " words, not a power of 2 within bounds");
      }
      if (h.symoffset > kMaxSymbols) refuse("DT_GNU_HASH starts at symbol " + num(h.symoffset));
      // The loader shifts a 32-bit hash by it; past 31 the processor's
      // count wraps where C++'s is undefined.
      if (h.bloom_shift >= 32)
        refuse("DT_GNU_HASH's Bloom shift is " + num(h.bloom_shift) + ", not below 32");
      // 16 bytes of header and 8 for each filter word. For a table at 0x300 with 2 filter words
      // and 3 buckets, the buckets start at 0x320 and the chains at 0x32c.
      const std::uint64_t buckets = *at + 16 + 8ull * h.bloom_size;
      const std::uint8_t* b = table(buckets, h.nbuckets, 4, "DT_GNU_HASH's buckets");
      std::uint32_t top = 0;
      for (std::uint32_t i = 0; i < h.nbuckets; ++i) {
        std::uint32_t x;
        std::memcpy(&x, b + 4 * i, 4);
        // Zero marks an empty bucket. Any other value below symoffset has no chain word, and
        // subtracting symoffset from it would wrap.
        if (x != 0 && x < h.symoffset)
          refuse("DT_GNU_HASH bucket " + num(i) + " names symbol " + num(x) + " below its first");
        // Chains lie in symbol order, so the one that starts at the highest bucket value is also
        // the one that ends at the last symbol.
        top = std::max(top, x);
      }
      // With all buckets empty, the table shows only the symbols in front of symoffset, which are
      // not hashed.
      std::uint64_t n = h.symoffset;
      if (top != 0) {
        const std::uint64_t chains = buckets + 4ull * h.nbuckets;
        for (std::uint64_t i = top;; ++i) {
          if (i >= kMaxSymbols) refuse("DT_GNU_HASH's chains reach past " + num(kMaxSymbols) + " symbols");
          // The low bit marks the end of a chain. With symoffset 5 and top 9, if the words for
          // symbols 9 and 10 are even and the one for 11 is odd, the count is 12.
          if (mem<std::uint32_t>(chains + 4 * (i - h.symoffset), "DT_GNU_HASH's chain") & 1u) {
            n = i + 1;
            break;
          }
        }
      }
      gnu = n;
      // Stored only after all the checks, so lookup can divide, mask and shift by these numbers
      // without testing them again.
      v_.gnu_hash = h;
    }
    if (const auto at = v_.tag(DT_HASH)) {
      const std::uint32_t nbucket = mem<std::uint32_t>(*at, "DT_HASH");
      const std::uint32_t nchain = mem<std::uint32_t>(*at + 4, "DT_HASH");
      if (nbucket == 0 || nbucket > 4 * kMaxSymbols || nchain > kMaxSymbols) {
        refuse("DT_HASH has " + num(nbucket) + " buckets and " + num(nchain) + " chains");
      }
      // Called only for its refusals: the pointer is not needed, but both arrays must lie in
      // readable file bytes. The cast makes the sum 64-bit, so it cannot wrap.
      table(*at + 8, nbucket + static_cast<std::uint64_t>(nchain), 4, "DT_HASH's buckets and chains");
      // DT_HASH has one chain entry per symbol, so nchain is itself the symbol count.
      sysv = nchain;
      v_.sysv_hash = *at;
    }
    if (!gnu && !sysv) refuse("no DT_GNU_HASH or DT_HASH: the loader could not look the entry up");
    // A mismatch would mean that the number of symbols depends on which table is used.
    if (gnu && sysv && *gnu != *sysv) {
      refuse("DT_GNU_HASH reaches " + num(*gnu) + " symbols and DT_HASH " + num(*sysv));
    }
    return gnu ? *gnu : *sysv;
  }

  // --- Versions -----------------------------------------------------------------

  void versions() {
    const auto at = v_.tag(DT_VERNEED);
    const auto count = v_.tag(DT_VERNEEDNUM);
    // A library without version needs is accepted and leaves needs empty.
    if (!at && !count) return;
    if (!at || !count) refuse("DT_VERNEED and DT_VERNEEDNUM do not come together");
    // The loader follows vn_next until it is 0; DT_VERNEEDNUM must agree.
    std::uint64_t entry = *at;
    std::uint64_t files = 0;
    for (;;) {
      // Counts the entry before reading it, so files equals the number of entries visited when the
      // loop ends, ready for the comparison with DT_VERNEEDNUM.
      if (++files > kMaxVersionNeeds) refuse("more than " + num(kMaxVersionNeeds) + " version needs");
      const auto vn = mem<Elf64_Verneed>(entry, "a version need (DT_VERNEED)");
      if (vn.vn_version != 1) refuse("a version need of version " + num(vn.vn_version));
      const std::string file = string_at(vn.vn_file, "a version need's file");
      // The loader follows vna_next until it is 0, whatever vn_cnt says.
      std::uint64_t aux = entry + vn.vn_aux;
      for (std::uint32_t a = 1;; ++a) {
        // This limit is on the needs of all files together, not on those of one file.
        if (v_.needs.size() >= kMaxVersionNeeds)
          refuse("more than " + num(kMaxVersionNeeds) + " version needs");
        const auto va = mem<Elf64_Vernaux>(aux, "a needed version (DT_VERNEED)");
        v_.needs.push_back({file, string_at(va.vna_name, "a needed version's name"), va.vna_hash,
                            va.vna_flags, va.vna_other});
        if (va.vna_next == 0) {
          // a starts at 1 and so counts the entry being read: a chain whose vna_next values are 16
          // and then 0 ends with a at 2, and vn_cnt must be 2.
          if (a != vn.vn_cnt) {
            refuse("the version needs of " + file + " are " + num(a) + " by their chain and " +
                   num(vn.vn_cnt) + " by vn_cnt");
          }
          break;
        }
        // vna_next counts from the current auxiliary entry, whereas vn_aux and vn_next count from
        // the start of the version need.
        aux += va.vna_next;
      }
      if (vn.vn_next == 0) break;
      entry += vn.vn_next;
    }
    if (files != *count)
      refuse("DT_VERNEEDNUM says " + num(*count) + " version needs where the chain has " + num(files));
  }

  // --- Relocations ------------------------------------------------------------

  struct Range {
    // Half-open: lo is the first address of the table and hi the first one after it.
    std::uint64_t lo = 0, hi = 0;
    const char* name = "";
  };

  // Appends one table to v_.relocations, tagged with the table it came from. Symbols must already
  // be read, because the index in each entry is checked against them.
  void rela_table(std::uint64_t at, std::uint64_t size, Relocation::Table t, const char* name) {
    if (size % sizeof(Elf64_Rela) != 0)
      refuse(std::string(name) + "'s size " + num(size) + " is not a whole number of entries");
    const std::uint64_t n = size / sizeof(Elf64_Rela);
    // Checked before the table is walked, so the list cannot grow past the cap. Here n is at most
    // 2^64 / 24, so the sum does not overflow.
    if (v_.relocations.size() + n > kMaxRelocations) {
      refuse("more than " + num(kMaxRelocations) + " relocations");
    }
    const std::uint8_t* p = table(at, n, sizeof(Elf64_Rela), name);
    for (std::uint64_t i = 0; i < n; ++i) {
      Elf64_Rela r;
      std::memcpy(&r, p + i * sizeof r, sizeof r);
      const std::uint64_t sym = ELF64_R_SYM(r.r_info);
      if (sym >= v_.symbols.size()) {
        refuse(std::string("a relocation in ") + name + " names symbol " + num(sym) + " of " +
               num(v_.symbols.size()));
      }
      // r_info holds the symbol in its upper 32 bits and the type in its lower 32:
      // 0x0000000500000006 is symbol 5 with type 6, R_X86_64_GLOB_DAT. Both casts therefore lose
      // nothing.
      v_.relocations.push_back({t, r.r_offset, static_cast<std::uint32_t>(ELF64_R_TYPE(r.r_info)),
                                static_cast<std::uint32_t>(sym), r.r_addend});
    }
  }

  void relocations() {
    if (v_.tag(DT_REL) || v_.tag(DT_RELSZ) || v_.tag(DT_RELENT)) {
      refuse("has REL relocations (DT_REL), which the x86-64 loader does not read");
    }
    std::optional<Range> rela, jmprel;
    if (const auto at = v_.tag(DT_RELA)) {
      // A missing DT_RELAENT counts as 0 and is refused along with a wrong one.
      if (v_.tag(DT_RELAENT).value_or(0) != sizeof(Elf64_Rela))
        refuse("DT_RELAENT is not " + num(sizeof(Elf64_Rela)));
      const auto size = v_.tag(DT_RELASZ);
      if (!size) refuse("DT_RELA without DT_RELASZ");
      rela = Range{*at, *at + *size, "DT_RELA"};
      // The sum above is unsigned, so an end below the start shows that it wrapped.
      if (rela->hi < rela->lo) refuse("DT_RELASZ wraps around");
    } else if (v_.tag(DT_RELASZ)) {
      refuse("DT_RELASZ without DT_RELA");
    }
    if (const auto at = v_.tag(DT_JMPREL)) {
      // DT_PLTREL holds the tag of the format in use, so it must equal DT_RELA itself.
      if (v_.tag(DT_PLTREL).value_or(0) != DT_RELA) refuse("DT_PLTREL does not say RELA");
      const auto size = v_.tag(DT_PLTRELSZ);
      if (!size) refuse("DT_JMPREL without DT_PLTRELSZ");
      jmprel = Range{*at, *at + *size, "DT_JMPREL"};
      if (jmprel->hi < jmprel->lo) refuse("DT_PLTRELSZ wraps around");
    } else if (v_.tag(DT_PLTRELSZ) || v_.tag(DT_PLTREL)) {
      refuse("DT_PLTRELSZ or DT_PLTREL without DT_JMPREL");
    }
    // As the loader does: a DT_RELA range that ends where DT_JMPREL ends
    // holds it, and is read without it.
    if (rela && jmprel && rela->hi == jmprel->hi && rela->lo <= jmprel->lo) rela->hi = jmprel->lo;
    // With DT_RELA at 0x500 to 0x800 and DT_JMPREL at 0x700 to 0x800, the step above cuts DT_RELA
    // to end at 0x700 and nothing overlaps. If DT_JMPREL ended at 0x780 instead, the ends would
    // differ, nothing would be cut, and the file is refused here.
    if (rela && jmprel && rela->lo < jmprel->hi && jmprel->lo < rela->hi) {
      refuse("DT_RELA and DT_JMPREL overlap: the loader would apply some relocations twice");
    }
    if (rela) rela_table(rela->lo, rela->hi - rela->lo, Relocation::Table::rela, "DT_RELA");
    if (jmprel) rela_table(jmprel->lo, jmprel->hi - jmprel->lo, Relocation::Table::jmprel, "DT_JMPREL");
    // The range goes in as already cut, so compare_sections does not count the shared bytes twice.
    if (rela) rel_ranges_.push_back(*rela);
    if (jmprel) rel_ranges_.push_back(*jmprel);
    relr();
  }

  // DT_RELR: relative relocations, an address then bitmaps of the words after it.
  void relr() {
    const auto at = v_.tag(DT_RELR);
    const auto size = v_.tag(DT_RELRSZ);
    if (!at && !size) return;
    if (!at || !size) refuse("DT_RELR and DT_RELRSZ do not come together");
    if (v_.tag(DT_RELRENT).value_or(0) != 8) refuse("DT_RELRENT is not 8");
    if (*size % 8 != 0) refuse("DT_RELRSZ is not a whole number of words");
    const std::uint64_t n = *size / 8;
    const std::uint8_t* p = table(*at, n, 8, "DT_RELR");
    rel_ranges_.push_back({*at, *at + *size, "DT_RELR"});
    std::uint64_t where = 0;
    auto add = [&](std::uint64_t offset) {
      if (v_.relocations.size() >= kMaxRelocations)
        refuse("more than " + num(kMaxRelocations) + " relocations");
      // RELR stores no addend of its own: it is the value already in the word at offset. The 0
      // recorded here only fills the field.
      v_.relocations.push_back({Relocation::Table::relr, offset, R_X86_64_RELATIVE, 0, 0});
    };
    for (std::uint64_t i = 0; i < n; ++i) {
      std::uint64_t w;
      std::memcpy(&w, p + 8 * i, 8);
      // An even word is an address to relocate, and the bitmaps after it start at the word that
      // follows. An odd word is a bitmap whose bit 0 is only the marker, leaving 63 bits for 63
      // words.
      if ((w & 1) == 0) {
        add(w);
        where = w + 8;
      } else {
        // For the words 0x4000 and 0xb, the first adds 0x4000 and sets where to 0x4008. In 0xb
        // bits 1 and 3 are set besides the marker, adding 0x4008 and 0x4018. Then where moves on
        // by 504 bytes to 0x4200, so a further bitmap continues from there.
        for (std::uint64_t bit = 1, a = where; bit < 64; ++bit, a += 8) {
          if ((w >> bit) & 1) add(a);
        }
        where += 63 * 8;
      }
    }
  }

  // --- Section headers, compared with the loader's view ----------------------

  void sections() {
    // A file stripped of its section headers is accepted, and sections stays empty.
    if (eh_.e_shoff == 0 && eh_.e_shnum == 0) return;  // none: nothing to compare
    if (eh_.e_shentsize != sizeof(Elf64_Shdr))
      refuse("section headers of " + num(eh_.e_shentsize) + " bytes");
    if (eh_.e_shnum == 0) {
      refuse("more than 65535 sections or none: the count is in section 0 (extended numbering)");
    }
    if (eh_.e_shnum > kMaxSections) {
      refuse(num(eh_.e_shnum) + " sections, more than the " + num(kMaxSections) +
             " a kernel library may have");
    }
    if (!fits(eh_.e_shoff, eh_.e_shnum, sizeof(Elf64_Shdr), f().size()))
      refuse("the section headers lie past the end of the file");
    // Must hold before raw is indexed with e_shstrndx below.
    if (eh_.e_shstrndx == SHN_XINDEX || eh_.e_shstrndx >= eh_.e_shnum)
      refuse("no section name table (e_shstrndx)");
    std::vector<Elf64_Shdr> raw(eh_.e_shnum);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      raw[i] = read_at<Elf64_Shdr>(f(), eh_.e_shoff + i * sizeof(Elf64_Shdr), "a section header");
    }
    const Elf64_Shdr& names = raw[eh_.e_shstrndx];
    // The names are read straight from the file below, so the whole table has to lie inside it.
    if (names.sh_type != SHT_STRTAB || names.sh_offset > f().size() ||
        names.sh_size > f().size() - names.sh_offset) {
      refuse("the section name table is not a string table inside the file");
    }
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const Elf64_Shdr& s = raw[i];
      Section out;
      out.index = i;
      out.type = s.sh_type;
      out.link = s.sh_link;
      out.info = s.sh_info;
      out.flags = s.sh_flags;
      out.addr = s.sh_addr;
      out.offset = s.sh_offset;
      out.size = s.sh_size;
      out.entsize = s.sh_entsize;
      // A name offset outside the table is not refused: the section just has an empty name, and
      // sname then shows only its index. Names longer than 64 bytes are cut.
      if (s.sh_name < names.sh_size) {
        const char* p = reinterpret_cast<const char*>(f().data() + names.sh_offset + s.sh_name);
        out.name.assign(p, strnlen(p, std::min<std::uint64_t>(names.sh_size - s.sh_name, 64)));
      }
      v_.sections.push_back(std::move(out));
    }
    compare_sections();
  }

  std::string sname(const Section& s) const {
    return "section " + num(s.index) + (s.name.empty() ? "" : " (" + s.name + ")");
  }

  // The sections of a type; each must be where the loader's table is.
  void one_section(std::uint32_t type, const char* type_name, std::optional<std::uint64_t> addr,
                   std::optional<std::uint64_t> size, const char* tag) {
    // The match goes by section type and not by name. A second section of the type is refused,
    // since a tool might pick either.
    const Section* found = nullptr;
    for (const Section& s : v_.sections) {
      if (s.type != type) continue;
      if (found != nullptr)
        refuse("two " + std::string(type_name) + " sections (" + sname(*found) + ", " + sname(s) + ")");
      found = &s;
    }
    // Section and tag must come together: both absent is fine, and either one alone is refused.
    if (found == nullptr && !addr) return;
    if (found == nullptr)
      refuse("no " + std::string(type_name) + " section where the loader reads " + tag + " at " + hex(*addr));
    if (!addr) refuse(sname(*found) + " is " + type_name + " but the loader reads no " + tag);
    if (found->addr != *addr) {
      refuse(sname(*found) + " is at " + hex(found->addr) + " where the loader reads " + tag + " at " +
             hex(*addr));
    }
    // An empty size means that there is no figure to compare with, as for the hash tables, so only
    // the address is checked.
    if (size && found->size != *size) {
      refuse(sname(*found) + " is " + num(found->size) + " bytes where the loader reads " + num(*size) +
             " of " + tag);
    }
  }

  void compare_sections() {
    const Segment& d = *v_.dynamic_segment;
    one_section(SHT_DYNAMIC, "SHT_DYNAMIC", d.vaddr, d.filesz, "PT_DYNAMIC");
    for (const Section& s : v_.sections) {
      if (s.type == SHT_DYNAMIC && s.size < dyn_bytes_) {
        refuse(sname(s) + " is " + num(s.size) + " bytes where the loader reads " + num(dyn_bytes_) +
               " of dynamic entries to DT_NULL");
      }
    }
    one_section(SHT_DYNSYM, "SHT_DYNSYM", v_.tag(DT_SYMTAB), v_.symbols.size() * sizeof(Elf64_Sym),
                "DT_SYMTAB");
    for (const Section& s : v_.sections) {
      if (s.type == SHT_DYNSYM) {
        // The link is bounded before it is used as an index.
        if (s.link >= v_.sections.size()) refuse(sname(s) + " links to no section");
        const Section& str = v_.sections[s.link];
        // DT_STRTAB cannot be missing at this point, since strings_and_symbols refuses a file
        // without it.
        if (str.addr != *v_.tag(DT_STRTAB) || str.size != strsz_ || str.type != SHT_STRTAB) {
          refuse(sname(str) + ", the symbols' strings, is not the loader's DT_STRTAB of " + num(strsz_) +
                 " bytes at " + hex(*v_.tag(DT_STRTAB)));
        }
      }
    }
    one_section(SHT_GNU_HASH, "SHT_GNU_HASH", v_.tag(DT_GNU_HASH), std::nullopt, "DT_GNU_HASH");
    one_section(SHT_HASH, "SHT_HASH", v_.tag(DT_HASH), std::nullopt, "DT_HASH");
    // Left empty without DT_VERSYM. Otherwise it is two bytes for each symbol, the same size that
    // strings_and_symbols read.
    std::optional<std::uint64_t> versym_size;
    if (v_.tag(DT_VERSYM)) versym_size = 2 * v_.symbols.size();
    one_section(SHT_GNU_versym, "SHT_GNU_versym", v_.tag(DT_VERSYM), versym_size, "DT_VERSYM");
    one_section(SHT_GNU_verneed, "SHT_GNU_verneed", v_.tag(DT_VERNEED), std::nullopt, "DT_VERNEED");
    one_section(SHT_GNU_verdef, "SHT_GNU_verdef", v_.tag(DT_VERDEF), std::nullopt, "DT_VERDEF");
    one_section(SHT_RELR, "SHT_RELR", v_.tag(DT_RELR), v_.tag(DT_RELRSZ), "DT_RELR");
    // Relocation sections: together exactly the loader's relocation tables,
    // and no other allocated section over their bytes.
    std::uint64_t rela_bytes = 0, table_bytes = 0;
    for (const Range& r : rel_ranges_) {
      // RELR is left out because this total is held against the SHT_RELA sections alone; SHT_RELR
      // was compared by address and size above.
      if (std::string(r.name) != "DT_RELR") table_bytes += r.hi - r.lo;
    }
    for (const Section& s : v_.sections) {
      if (s.type == SHT_REL)
        refuse(sname(s) + " holds REL relocations, which the x86-64 loader does not read");
      const bool alloc = (s.flags & SHF_ALLOC) != 0;
      for (const Range& r : rel_ranges_) {
        // Sections that are not loaded, are empty or have no file bytes cannot cover the
        // relocations.
        if (!alloc || s.size == 0 || s.type == SHT_NOBITS) continue;
        const bool overlaps = s.addr < r.hi && r.lo < s.addr + s.size;
        const bool is_table = (s.type == SHT_RELA && std::string(r.name) != "DT_RELR") ||
                              (s.type == SHT_RELR && std::string(r.name) == "DT_RELR");
        if (overlaps && !is_table) {
          refuse(sname(s) + " is of type " + hex(s.type) + " over relocations the loader reads (" + r.name +
                 ")");
        }
        // A relocation section must fit within a single range. One that spans both DT_RELA and
        // DT_JMPREL is refused, even if the two tables adjoin.
        if (overlaps && (s.addr < r.lo || s.addr + s.size > r.hi)) {
          refuse(sname(s) + " reaches past the relocations the loader reads (" + r.name + ")");
        }
      }
      if (s.type == SHT_RELA && alloc) {
        if (s.entsize != sizeof(Elf64_Rela))
          refuse(sname(s) + " has entries of " + num(s.entsize) + " bytes");
        rela_bytes += s.size;
      }
      // Linkers can leave such sections behind when told to keep relocations, and the loader does
      // not read them.
      if (s.type == SHT_RELA && !alloc) refuse(sname(s) + " holds relocations but is not loaded");
    }
    // The check above looks only at sections that touch a range. A loaded SHT_RELA section
    // elsewhere still adds to its side, so it shows up here as a surplus, and a table that no
    // section covers shows up as a shortfall.
    if (rela_bytes != table_bytes) {
      refuse("the relocation sections hold " + num(rela_bytes) + " bytes where the loader reads " +
             num(table_bytes) + " (DT_RELA, DT_JMPREL)");
    }
    // Every loaded section lies in the segment that loads it; one that
    // says it is code or writable lies in a segment that is.
    for (const Section& s : v_.sections) {
      if (!(s.flags & SHF_ALLOC) || s.size == 0 || s.type == SHT_NOBITS) continue;
      const Segment* seg = v_.load_at(s.addr, s.size);
      // Three conditions: a single load holds the section, all of it has file bytes, and the
      // section's own file offset is the one the loader maps at that address. The null test comes
      // first because the last condition uses seg.
      if (seg == nullptr || v_.bytes_at(s.addr, s.size) == nullptr ||
          s.offset != seg->offset + (s.addr - seg->vaddr)) {
        refuse(sname(s) + " at " + hex(s.addr) + " is not where a loaded segment maps its file bytes");
      }
      // This works in one direction only: a segment may be writable or executable without its
      // sections saying so, but a section may not claim more than its segment grants.
      if (((s.flags & SHF_WRITE) && !seg->write()) || ((s.flags & SHF_EXECINSTR) && !seg->exec())) {
        refuse(sname(s) + " is marked " + ((s.flags & SHF_WRITE) ? "writable" : "executable") + " but " +
               seg->describe() + " loads it");
      }
    }
  }

  // libelf's counts must be the loader's.
  void libelf_counts() {
    // libelf requires this call before its other functions are used.
    elf_version(EV_CURRENT);
    // elf_memory takes a non-const pointer, hence the cast. It works on the caller's buffer and
    // makes no copy of it.
    Elf* e = elf_memory(reinterpret_cast<char*>(const_cast<std::uint8_t*>(f().data())), f().size());
    if (e == nullptr) refuse("libelf cannot read the file");
    std::size_t phnum = 0, shnum = 0;
    const bool ph_ok = elf_getphdrnum(e, &phnum) == 0;
    const bool sh_ok = elf_getshdrnum(e, &shnum) == 0;
    // The handle is released before the comparisons because refuse throws and would skip a later
    // call. Both counts have been copied out by then.
    elf_end(e);
    if (!ph_ok || phnum != v_.headers.size()) {
      refuse("libelf reads " + (ph_ok ? num(phnum) : std::string("no")) +
             " program headers where the loader reads " + num(v_.headers.size()));
    }
    // For a file without section headers both sides must be 0.
    if (!sh_ok || shnum != v_.sections.size()) {
      refuse("libelf reads " + (sh_ok ? num(shnum) : std::string("no")) +
             " sections where this reader reads " + num(v_.sections.size()));
    }
  }

  View v_;
  Elf64_Ehdr eh_{};
  // Bytes from the first dynamic entry through DT_NULL, set by dynamic and compared with the
  // SHT_DYNAMIC section later.
  std::uint64_t dyn_bytes_ = 0;
  // Points into the file's bytes and owns nothing; null until strings_and_symbols has found the
  // table.
  const std::uint8_t* strtab_ = nullptr;
  std::uint64_t strsz_ = 0;
  // The tables as relocations and relr read them, kept so that compare_sections can match them
  // with the sections.
  std::vector<Range> rel_ranges_;
};

}  // namespace

// Looks a name up through the hash tables as the loader would, instead of scanning the symbols, so
// a symbol that its table does not reach is not found. The result is an index into symbols.
// Versions are not considered.
std::optional<std::size_t> View::lookup(const std::string& name) const {
  std::optional<std::size_t> gnu_found, sysv_found;
  // Only a defined, non-local symbol counts. The index comes from file data, so it is bounded
  // before use.
  auto matches = [&](std::size_t i) {
    if (i >= symbols.size()) return false;
    const Symbol& s = symbols[i];
    return s.shndx != SHN_UNDEF && s.bind != STB_LOCAL && s.name == name;
  };
  if (gnu_hash) {
    const GnuHash& h = *gnu_hash;
    const std::uint32_t hash = gnu_hash_of(name);
    const std::uint8_t* bloom = bytes_at(h.at + 16, 8ull * h.bloom_size);
    const std::uint8_t* buckets = bytes_at(h.at + 16 + 8ull * h.bloom_size, 4ull * h.nbuckets);
    if (bloom != nullptr && buckets != nullptr) {
      std::uint64_t word;
      // The filter can say that a name is surely absent, but not that it is present. For "a" (hash
      // 177670) with 2 filter words and a shift of 6, 177670 / 64 is 2776, which picks word 0, and
      // bits 6 and 24 must both be set. If either is clear, the chain is not walked.
      std::memcpy(&word, bloom + 8 * ((hash / 64) & (h.bloom_size - 1)), 8);
      if ((word >> (hash % 64)) & (word >> ((hash >> h.bloom_shift) % 64)) & 1) {
        std::uint32_t i;
        std::memcpy(&i, buckets + 4 * (hash % h.nbuckets), 4);
        const std::uint64_t chains = h.at + 16 + 8ull * h.bloom_size + 4ull * h.nbuckets;
        // The bucket gives the first symbol of its chain, and the chain goes on through
        // consecutive symbols. Zero is an empty bucket.
        for (; i != 0 && i >= h.symoffset && i < symbols.size(); ++i) {
          const std::uint8_t* c = bytes_at(chains + 4ull * (i - h.symoffset), 4);
          if (c == nullptr) break;
          std::uint32_t ch;
          std::memcpy(&ch, c, 4);
          // A chain word holds the hash with its low bit replaced by the end marker, so only the
          // upper 31 bits are compared. The name is compared only if they agree.
          if (((ch ^ hash) >> 1) == 0 && matches(i)) {
            gnu_found = i;
            break;
          }
          // Past the end marker the symbols belong to another bucket.
          if (ch & 1) break;
        }
      }
    }
  }
  if (sysv_hash) {
    const std::uint8_t* head = bytes_at(*sysv_hash, 8);
    std::uint32_t nbucket = 0, nchain = 0;
    if (head != nullptr) {
      std::memcpy(&nbucket, head, 4);
      std::memcpy(&nchain, head + 4, 4);
    }
    // Stays null when the header could not be read, and the search is then skipped with nothing
    // found.
    const std::uint8_t* b = head ? bytes_at(*sysv_hash + 8, 4ull * nbucket + 4ull * nchain) : nullptr;
    if (b != nullptr && nbucket != 0) {
      std::uint32_t i;
      std::memcpy(&i, b + 4 * (sysv_hash_of(name) % nbucket), 4);
      // The links come from the file and could form a loop; the step count ends the walk after
      // nchain + 1 rounds at most.
      for (std::uint32_t steps = 0; i != 0 && i < nchain && steps <= nchain; ++steps) {
        if (matches(i)) {
          sysv_found = i;
          break;
        }
        // The chain array follows the buckets, and the entry for symbol i holds the next symbol.
        // With 3 buckets, the entry for symbol 5 is at byte 4 * 3 + 4 * 5 = 32. The loop condition
        // has already kept i below nchain.
        std::memcpy(&i, b + 4ull * nbucket + 4ull * i, 4);
      }
    }
  }
  // With both tables present they must name the same symbol, or both find nothing. Otherwise the
  // answer would depend on which table is searched, so the name counts as not found.
  if (gnu_hash && sysv_hash && gnu_found != sysv_found) return std::nullopt;
  return gnu_hash ? gnu_found : sysv_found;
}

// The view refers to the caller's bytes without copying them, so the buffer behind file must
// outlive the Reading.
Reading read_view(std::span<const std::uint8_t> file) {
  Reader r(file);
  Reading out;
  try {
    r.run();
  } catch (const Fault& f) {
    // Having a fault does not empty the view: it still holds what was read before the refusal, and
    // callers must check fault before relying on the rest.
    out.fault = f.why;
  }
  // Placed after the catch so that a refused file hands over its partial view as well.
  out.view = std::move(r.view());
  return out;
}

}  // namespace kp::elf
