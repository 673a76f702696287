// The loader-view reader against the loader itself and against files
// edited to slip between what the loader runs and what a reader of section
// headers sees. Every hostile file is refused, with its reason, by the
// reader, by kpack verify and by kpack prove alike; the genuine libraries
// pass, and where the system's loader maps them and finds their entry is
// exactly what the reader says.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "catalog/catalog.h"
#include "elf/loader_view.h"
#include "elf/tests/elf_edit.h"
#include "text/text.h"

namespace kp::elf::test {
namespace {

using text::printable;

namespace fs = std::filesystem;

// The folder of genuine libraries, set by the build. Tests read from it, and every edited copy is
// written under scratch() instead.
const fs::path kPack = KERNELPACK_KERNEL_DIR;

// Throws on an unknown name, so a misspelt kernel in a test ends with a message rather than a null
// dereference.
const catalog::Kernel& kernel(const char* name) {
  const catalog::Kernel* k = catalog::find(name);
  if (k == nullptr) throw std::runtime_error(std::string("no kernel ") + name);
  return *k;
}

// What open_kernel is to hold a file to, drawn from the catalog. A kernel without an import has a
// null `import`, and the field then keeps Expect's own default.
Expect expect_of(const catalog::Kernel& k) {
  Expect e;
  e.entry = k.entry();
  if (k.import != nullptr) {
    e.import =
        Import{std::string(k.import->library), std::string(k.import->symbol), std::string(k.import->version)};
  }
  return e;
}

// Goes through Edit for its check: a missing file, or one shorter than an ELF header, throws
// instead of giving empty bytes. Because this name hides the system call inside the namespace,
// in_child has to write `::read`.
std::vector<std::uint8_t> read(const fs::path& p) { return Edit(p).bytes; }

// One folder per process, named by its pid, chosen on the first call and removed when the process
// exits normally. Forked children leave by exec or _exit, which run no static destructors; a plain
// exit in a child would delete the parent's files. Nothing is created here: Edit::write and kpack
// make the folders they need.
const fs::path& scratch() {
  static const struct Scratch {
    fs::path root = fs::temp_directory_path() / ("kp_loader_view_" + std::to_string(::getpid()));
    ~Scratch() {
      // The error_code overload reports failure without throwing, which a destructor must not do.
      std::error_code ec;
      fs::remove_all(root, ec);
    }
  } s;
  return s.root;
}

// What a kpack run left behind. A status of -1 means that it did not exit by itself, for instance
// that a signal ended it; 127 means that exec failed.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// kpack with these arguments, each passed as it is (no shell).
Outcome kpack(const std::vector<std::string>& args) {
  // Both paths are reused by each call and truncated by the next, so calls must not overlap. They
  // are worked out before the fork, in the parent, whose pid names the scratch folder.
  const fs::path out = scratch() / "out", err = scratch() / "err";
  fs::create_directories(scratch());
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen(out.c_str(), "w", stdout);
    std::freopen(err.c_str(), "w", stderr);
    // argv[0] is the program itself and execv needs a closing null. The pointers borrow from
    // `args`, which outlives the call; the const_casts only meet execv's signature.
    std::vector<char*> argv{const_cast<char*>(KPACK_EXE)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(KPACK_EXE, argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The captured files are read after waitpid, when the child has finished writing them.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// No byte of kpack's output that a terminal would act on.
std::string control_byte(const std::string& text) {
  // Gives the first offending byte, so "a\x1b" yields "byte 27 at 1". A newline is allowed; tab,
  // carriage return, DEL and everything from 0x80 up are not, which makes UTF-8 text an offence
  // too. The unsigned cast keeps high bytes at 128 to 255 in the message.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c >= 0x7F) return "byte " + std::to_string(c) + " at " + std::to_string(i);
  }
  return "";
}

// --- Genuine libraries ----------------------------------------------------------

TEST(LoaderView, EveryGenuineLibraryOpens) {
  for (const catalog::Kernel& k : catalog::kernels()) {
    const Opened o = open_kernel(read(kPack / k.library()), expect_of(k));
    ASSERT_TRUE(o.kernel) << k.name << ": " << o.fault;
    // A kernel with an import has exactly one slot for the loader to fill, any other none.
    EXPECT_EQ(o.kernel->slots.size(), k.import ? 1u : 0u) << k.name;
  }
}

// What the system's loader made of a library in this process: the
// permissions of each page of it in /proc/self/maps.
std::map<std::uintptr_t, std::string> pages_of(const std::string& path) {
  // Keyed by absolute page address, so one mapping of several pages becomes several entries. With
  // 4096-byte pages, "1000-3000 r-xp" gives 0x1000 and 0x2000, both "r-x".
  std::map<std::uintptr_t, std::string> pages;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode, file;
    in >> range >> perms >> offset >> dev >> inode >> file;
    // Inaccessible ranges are address space held between segments, not contents. Cutting to three
    // letters drops the private or shared mark, which the reader has no counterpart for.
    if (file != path || perms.substr(0, 3) == "---") continue;
    const std::uintptr_t lo = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    const std::uintptr_t hi = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    for (std::uintptr_t p = lo; p < hi; p += kPage) pages[p] = perms.substr(0, 3);
  }
  return pages;
}

// In a child: loads the library and compares the loader's mapping, entry
// address and GOT slots with the reader's. "" when they agree.
std::string compare_with_loader(const catalog::Kernel& k, const fs::path& file) {
  const Opened o = open_kernel(read(file), expect_of(k));
  if (!o.kernel) return "the reader refuses it: " + o.fault;
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::string("dlopen: ") + ::dlerror();
  link_map* map = nullptr;
  ::dlinfo(handle, RTLD_DI_LINKMAP, &map);
  const std::uintptr_t base = map->l_addr;
  const std::string path = fs::canonical(file).string();
  std::map<std::uintptr_t, std::string> want;
  const View& v = o.kernel->view;
  // The access the prover gives each page (a load, a fetch or a store
  // outside it is refused there), as the loader left it.
  for (const Mapping& m : mappings(v)) {
    for (std::uint64_t p = m.lo; p < m.hi; p += kPage) {
      if (m.perms() != "---") want[base + p] = m.perms();  // as pages_of, which leaves out inaccessible pages
    }
  }
  const auto got = pages_of(path);
  if (got != want) {
    std::string text = "pages differ; the loader:";
    for (const auto& [p, perms] : got) text += " " + std::to_string(p - base) + ":" + perms;
    text += "; the reader:";
    for (const auto& [p, perms] : want) text += " " + std::to_string(p - base) + ":" + perms;
    return text;
  }
  // The program headers the loader took, by its own count.
  struct Found {
    std::uintptr_t base;
    std::string loads;
    std::size_t count = 0;
    bool seen = false;
  } found{base, {}};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* f = static_cast<Found*>(data);
        if (info->dlpi_addr != f->base || f->seen) return 0;
        f->seen = true;
        f->count = info->dlpi_phnum;
        for (std::size_t i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& p = info->dlpi_phdr[i];
          if (p.p_type == PT_LOAD)
            f->loads += std::to_string(p.p_vaddr) + "+" + std::to_string(p.p_memsz) + ":" +
                        std::to_string(p.p_flags) + " ";
        }
        return 1;
      },
      &found);
  std::string loads;
  for (const Segment& s : v.loads)
    loads += std::to_string(s.vaddr) + "+" + std::to_string(s.memsz) + ":" + std::to_string(s.flags) + " ";
  if (!found.seen || found.count != v.headers.size() || found.loads != loads) {
    return "dl_iterate_phdr reports " + std::to_string(found.count) + " program headers, loads " +
           found.loads + "; the reader " + std::to_string(v.headers.size()) + ", loads " + loads;
  }
  void* entry = ::dlsym(handle, k.entry().c_str());
  if (reinterpret_cast<std::uintptr_t>(entry) != base + o.kernel->entry) return "the entry is elsewhere";
  for (const KernelFile::Slot& slot : o.kernel->slots) {
    void* lib = ::dlopen(k.import->library.data(), RTLD_NOW | RTLD_NOLOAD);
    void* fn = lib ? ::dlvsym(lib, slot.symbol.c_str(), slot.version.c_str()) : nullptr;
    void* written = nullptr;
    std::memcpy(&written, reinterpret_cast<void*>(base + slot.address), sizeof written);
    if (fn == nullptr || written != fn)
      return "the slot at " + std::to_string(slot.address) + " holds another function";
  }
  return "";
}

// Runs `body` in a forked child and returns its text through a pipe. Libraries loaded there do not
// pile up in the test process, and a crash in one is a result to compare rather than the end of
// the run. An empty result comes back as "ok", a child killed by a signal as "the child died: "
// and whatever it had written.
std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string r;
    // An exception must not leave the child's branch: it would unwind into the test runner's copy
    // in the child, which would carry on as a second test run.
    try {
      r = body();
    } catch (const std::exception& e) {
      r = e.what();
    }
    // Agreement is sent as a word of its own, so that it cannot be confused with a child that
    // wrote nothing.
    if (r.empty()) r = "ok";
    // Leaving by _exit skips the static destructors, and with them the removal of the parent's
    // scratch folder.
    const ssize_t n = ::write(fds[1], r.data(), r.size());
    ::_exit(n == static_cast<ssize_t>(r.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  // The parent has closed its own write end by now; while that stayed open the loop below would
  // wait for ever for the end of the pipe. Reading comes before waitpid, so a report larger than
  // the pipe's buffer cannot leave the child blocked on its write and the parent on the child.
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "the child died: " + text;
  return text;
}

// Each library gets a child of its own, so what one leaves loaded cannot affect the comparison of
// the next.
TEST(LoaderView, TheLoaderMapsAndFindsWhatTheReaderSays) {
  for (const catalog::Kernel& k : catalog::kernels()) {
    EXPECT_EQ(in_child([&] { return compare_with_loader(k, kPack / k.library()); }), "ok") << k.name;
  }
}

// Segments whose flags are not the usual: constants on a page the loader
// maps without read permission, on an execute-only page, on a readable and
// executable one. The loader maps each as the reader says.
TEST(LoaderView, TheLoaderMapsEachSegmentAtItsFlags) {
  const catalog::Kernel& k = kernel("below3_1");
  const std::pair<const char*, std::uint32_t> cases[] = {{"rodata_none", 0},
                                                         {"rodata_exec", PF_X},
                                                         {"rodata_read_exec", PF_R | PF_X}};
  for (const auto& [name, flags] : cases) {
    Edit e(kPack / k.library());
    Elf64_Phdr* text = e.segment(PT_LOAD, PF_X);
    e.phdr(e.index_of(text) + 1)->p_flags = flags;  // the constants' segment, after the code's
    const fs::path file = scratch() / name / k.library();
    e.write(file);
    EXPECT_EQ(in_child([&] { return compare_with_loader(k, file); }), "ok") << name;
  }
}

// Two readings the loader confirms: an entry the GNU hash's Bloom filter
// hides is not found, and an SHN_ABS entry's address is its value, with no
// load address added: which is why the reader refuses both.
TEST(LoaderView, TheLoaderAgreesOnHiddenAndAbsoluteEntries) {
  const catalog::Kernel& k = kernel("incf_1");
  const fs::path dir = scratch() / "loader_agrees";
  Edit hidden(kPack / k.library());
  // A GNU hash table starts with four 32-bit words, 16 bytes in all, and the Bloom filter follows.
  // Clearing its first 64-bit word makes a lookup that tests that word stop before it reaches the
  // buckets.
  std::memset(hidden.at<std::uint64_t>(hidden.offset_of(hidden.tag(DT_GNU_HASH)->d_un.d_ptr) + 16), 0, 8);
  hidden.write(dir / "hidden" / k.library());
  EXPECT_EQ(in_child([&] {
              void* h = ::dlopen((dir / "hidden" / k.library()).c_str(), RTLD_NOW | RTLD_LOCAL);
              if (h == nullptr) return std::string("dlopen failed");
              // The library itself must still load: a failed dlopen would also leave the entry
              // unfound, and would prove nothing about the filter.
              return ::dlsym(h, k.entry().c_str()) == nullptr ? std::string() : std::string("dlsym found it");
            }),
            "ok");
  Edit absolute(kPack / k.library());
  Elf64_Sym* sym = absolute.symbol(absolute.symbol_named(k.entry()));
  // Only the section index changes. The value stays what it was, so any difference in what dlsym
  // returns comes from how the loader treats SHN_ABS.
  sym->st_shndx = SHN_ABS;
  const std::uint64_t value = sym->st_value;
  absolute.write(dir / "absolute" / k.library());
  EXPECT_EQ(in_child([&] {
              void* h = ::dlopen((dir / "absolute" / k.library()).c_str(), RTLD_NOW | RTLD_LOCAL);
              if (h == nullptr) return std::string("dlopen failed");
              return reinterpret_cast<std::uint64_t>(::dlsym(h, k.entry().c_str())) == value
                         ? std::string()
                         : std::string("dlsym added the load address");
            }),
            "ok");
  // The same two files, now given to the reader. Only the refusal is checked here; the reasons are
  // checked by the rows entry_hidden_by_bloom and absolute_entry of the hostile table.
  for (const char* which : {"hidden", "absolute"}) {
    const Opened o = open_kernel(read(dir / which / k.library()), expect_of(k));
    EXPECT_FALSE(o.kernel) << which;
  }
}

// Section headers decide nothing: a genuine library stripped of them is
// read the same, and loads as the reader says.
TEST(LoaderView, ALibraryWithoutSectionHeadersIsReadTheSame) {
  // One kernel without an import and one with, so that both an empty slot list and a filled one
  // are compared.
  for (const char* name : {"incf_1", "decay_1"}) {
    const catalog::Kernel& k = kernel(name);
    Edit e(kPack / k.library());
    // Clearing these three fields only makes the header stop pointing at the section table; its
    // bytes stay in the file and no offset moves.
    e.ehdr()->e_shoff = 0;
    e.ehdr()->e_shnum = 0;
    e.ehdr()->e_shstrndx = 0;
    const fs::path file = scratch() / "no_sections" / k.library();
    e.write(file);
    const Opened stripped = open_kernel(e.bytes, expect_of(k));
    const Opened genuine = open_kernel(read(kPack / k.library()), expect_of(k));
    ASSERT_TRUE(stripped.kernel && genuine.kernel) << name << ": " << stripped.fault;
    EXPECT_EQ(stripped.kernel->entry, genuine.kernel->entry);
    EXPECT_EQ(stripped.kernel->slots.size(), genuine.kernel->slots.size());
    EXPECT_EQ(in_child([&] { return compare_with_loader(k, file); }), "ok") << name;
  }
}

// Random edits of the headers and the tables the loader reads: every edited
// library the reader accepts is loaded in a child, and the loader must map
// it and find its entry and slots exactly where the reader says.
TEST(LoaderView, EditedLibrariesTheReaderAcceptsLoadAsItSays) {
  // A fixed seed gives the same edits on every run, so the trial number in a failure is enough to
  // repeat it. Adding or removing a call to rng() changes every edit after it.
  std::mt19937 rng(0x6c6f6164);
  std::size_t accepted = 0, total = 0;
  for (const char* name : {"incf_1", "decay_1"}) {
    const catalog::Kernel& k = kernel(name);
    // Read once and copied for each trial, so edits do not build up from one trial to the next.
    const Edit genuine(kPack / k.library());
    Edit probe = genuine;
    const std::uint64_t dyn = probe.segment(PT_DYNAMIC)->p_offset,
                        dynsz = probe.segment(PT_DYNAMIC)->p_filesz;
    for (int trial = 0; trial < 400; ++trial) {
      Edit e = genuine;
      // One to three edits a trial. Each falls in the first 0x200 bytes with odds of 1/3, in the
      // dynamic section with 2/9, and in the 0x200 bytes after the first with 4/9.
      for (int f = 1 + static_cast<int>(rng() % 3); f > 0; --f) {
        // The ELF and program headers, the dynamic tables of the first
        // page, or the dynamic section.
        const std::uint64_t at = rng() % 3 == 0   ? rng() % 0x200
                                 : rng() % 3 == 0 ? dyn + rng() % dynsz
                                                  : 0x200 + rng() % 0x200;
        // Two edits in three touch a single byte, half of them replacing it with a random one and
        // half flipping one bit.
        if (rng() % 3 != 0) {
          e.bytes[at] = static_cast<std::uint8_t>(rng() % 2 ? rng() : e.bytes[at] ^ (1u << (rng() % 8)));
          continue;
        }
        // A whole field set to a value that means something to the loader:
        // an address of the library, a size, a tag, a type or a flag.
        static constexpr std::uint64_t kValues[] = {
            0,    1,     2,      3,      4,      5,      6,      7,      8,          0x10,       0x18,
            0x40, 0x200, 0x1000, 0x2000, 0x3000, 0x3ff8, 0x4000, 0xffff, 0x6ffffef5, 0x6ffffffb, ~0ull};
        const std::uint64_t value = kValues[rng() % std::size(kValues)];
        const std::size_t width = rng() % 2 ? 8 : 4;
        // Rounded down to the width, so that the value covers a whole field instead of straddling
        // two. An `at` of 0x4d becomes 0x48 for 8 bytes and 0x4c for 4. A 4-byte write takes the
        // low half of the value, so ~0ull is written as 0xffffffff.
        const std::uint64_t field = at / width * width;
        if (field + width <= e.bytes.size()) std::memcpy(e.bytes.data() + field, &value, width);
      }
      ++total;
      // Refusal is always a permitted answer here; what is tested is that acceptance implies
      // agreement with the loader.
      if (!open_kernel(e.bytes, expect_of(k)).kernel) continue;
      ++accepted;
      // `total` runs on across both kernels, so each accepted file has its own folder while
      // keeping the library's name.
      const fs::path file = scratch() / "edited" / std::to_string(total) / k.library();
      e.write(file);
      const std::string loaded = in_child([&] { return compare_with_loader(k, file); });
      EXPECT_EQ(loaded, "ok") << name << " edit " << trial << " (" << file.string() << ")";
      // Files that agreed are removed at once to keep the scratch folder small; one that failed
      // stays until the process ends.
      if (loaded == "ok") fs::remove_all(file.parent_path());
    }
  }
  // Nothing is asserted about this count. It shows how many of the trials got as far as the
  // loader.
  std::printf("%zu of %zu edited libraries accepted by the reader\n", accepted, total);
}

// --- Hostile files ----------------------------------------------------------------

struct Hostile {
  // Also the name of the row's folder under scratch, so it must be unique in the table and usable
  // as a file name.
  const char* what;
  const char* kernel;
  // Applied to a fresh copy of the genuine library each time, so it may rely on the genuine layout
  // but not on another row.
  std::function<void(Edit&)> edit;
  const char* reason;  // a part of the reason every reader gives
};

// The entry's address as the file states it, before any load address is added.
std::uint64_t entry_value(Edit& e, const char* k) {
  return e.symbol(e.symbol_named(kernel(k).entry()))->st_value;
}

// A second relocation table (DT_JMPREL) in the bytes of the build-id note,
// its one entry `r`, with a section header that agrees, so that only the
// rules can refuse it.
void second_table(Edit& e, Elf64_Rela r) {
  // This pointer stays valid through the add_tag calls, which overwrite entries in place and do
  // not resize the bytes.
  Elf64_Shdr* note = e.section(".note.gnu.build-id");
  *e.at<Elf64_Rela>(note->sh_offset) = r;
  // The three tags describe the table to the loader: its address, its size in bytes (one entry)
  // and the form of its entries. The section header changed below says the same, so a check that
  // compares the two finds nothing to object to.
  e.add_tag(DT_JMPREL, note->sh_addr);
  e.add_tag(DT_PLTRELSZ, sizeof(Elf64_Rela));
  e.add_tag(DT_PLTREL, DT_RELA);
  note->sh_type = SHT_RELA;
  note->sh_size = sizeof(Elf64_Rela);
  note->sh_entsize = sizeof(Elf64_Rela);
}

// Program headers appended at the end of the file, all executable.
void many_code_segments(Edit& e, std::size_t n) {
  // Rounded up to a multiple of 8, the alignment of a program header: a file of 13001 bytes gets
  // its table at 13008.
  const std::uint64_t at = (e.bytes.size() + 7) / 8 * 8;
  // Resizing may move the buffer, so no pointer from Edit may be held across it. The code segment
  // is looked up afterwards, and copied by value.
  e.bytes.resize(at + n * sizeof(Elf64_Phdr));
  const Elf64_Phdr code = *e.segment(PT_LOAD, PF_X);
  for (std::size_t i = 0; i < n; ++i) {
    Elf64_Phdr p = code;
    // The copies share one range of the file but lie 1 MiB apart, starting 16 MiB above the
    // original. For code at 0x1000 the first is at 0x1001000 and the second at 0x1101000.
    p.p_vaddr = p.p_paddr = code.p_vaddr + (i + 16) * 0x100000;
    *e.at<Elf64_Phdr>(at + i * sizeof(Elf64_Phdr)) = p;
  }
  // The ELF header is switched last, because the lookup of the code segment above needs the old
  // table. From here on Edit sees only the new headers.
  e.ehdr()->e_phoff = at;
  e.ehdr()->e_phnum = static_cast<std::uint16_t>(n);
}

// Load-time code, hidden from a reader of section headers and in plain view.
std::vector<Hostile> load_time_code() {
  return {
      {"dynamic_cut_short", "incf_1",
       [](Edit& e) {
         const std::size_t n = e.dyn_count();
         e.add_tag(DT_INIT, entry_value(e, "incf_1"));
         e.section(".dynamic")->sh_size = (n + 1) * sizeof(Elf64_Dyn);
       },
       "(.dynamic) is 128 bytes where the loader reads 208 of PT_DYNAMIC"},
      {"dynamic_and_header_cut_short", "incf_1",
       [](Edit& e) {
         const std::size_t n = e.dyn_count();
         e.add_tag(DT_INIT, entry_value(e, "incf_1"));
         e.section(".dynamic")->sh_size = (n + 1) * sizeof(Elf64_Dyn);
         e.segment(PT_DYNAMIC)->p_filesz = e.segment(PT_DYNAMIC)->p_memsz = (n + 1) * sizeof(Elf64_Dyn);
       },
       "the dynamic entries run to DT_NULL over 144 bytes, past PT_DYNAMIC's 128"},
      {"init", "incf_1", [](Edit& e) { e.add_tag(DT_INIT, entry_value(e, "incf_1")); }, "(DT_INIT)"},
      {"fini", "incf_1", [](Edit& e) { e.add_tag(DT_FINI, entry_value(e, "incf_1")); }, "(DT_FINI)"},
      {"init_array", "incf_1",
       [](Edit& e) {
         e.add_tag(DT_INIT_ARRAY, 0x3ff0);
         e.add_tag(DT_INIT_ARRAYSZ, 8);
       },
       "(DT_INIT_ARRAY)"},
      {"preinit_array", "incf_1", [](Edit& e) { e.add_tag(DT_PREINIT_ARRAY, 0x3ff0); }, "(DT_PREINIT_ARRAY)"},
      {"irelative_retyped", "decay_1",
       [](Edit& e) {
         e.rela(0)->r_info = ELF64_R_INFO(0, R_X86_64_IRELATIVE);
         e.section(".rela.dyn")->sh_type = SHT_PROGBITS;
       },
       "(.rela.dyn) is of type 0x1 over relocations the loader reads (DT_RELA)"},
      {"irelative", "decay_1", [](Edit& e) { e.rela(0)->r_info = ELF64_R_INFO(0, R_X86_64_IRELATIVE); },
       "has an IRELATIVE relocation at 0x3ff8 (DT_RELA), whose resolver runs at load time"},
      {"ifunc", "incf_1",
       [](Edit& e) {
         e.symbol(e.symbol_named("incf_1_kernel"))->st_info = ELF64_ST_INFO(STB_GLOBAL, STT_GNU_IFUNC);
       },
       "has an indirect function"},
  };
}

// Program headers: the loader's count, overlap, rights.
std::vector<Hostile> program_headers() {
  return {
      {"phnum_xnum", "incf_1", [](Edit& e) { e.ehdr()->e_phnum = PN_XNUM; }, "e_phnum is PN_XNUM"},
      {"overlapping_loads", "incf_1",
       [](Edit& e) {
         Elf64_Phdr* later = e.phdr(e.index_of(e.segment(PT_LOAD, PF_X)) + 1);
         later->p_vaddr = later->p_paddr = e.segment(PT_LOAD, PF_X)->p_vaddr;
         later->p_offset = e.segment(PT_LOAD, PF_X)->p_offset;
         later->p_flags = PF_R | PF_X;
       },
       "is mapped over the pages of segment 1 (PT_LOAD at 0x1000"},
      {"tables_unreadable", "decay_1", [](Edit& e) { e.phdr(0)->p_flags = 0; },
       "lies in segment 0 (PT_LOAD at 0x0, 768 bytes,    ), which is not readable"},
      {"phdr_elsewhere", "decay_1", [](Edit& e) { e.segment(PT_NOTE)->p_type = PT_PHDR; },
       "does not describe the program headers at file offset 0x40"},
      {"segment_past_the_file", "incf_1",
       [](Edit& e) { e.segment(PT_LOAD, PF_X)->p_filesz = e.segment(PT_LOAD, PF_X)->p_memsz = 1u << 20; },
       "lies past the end of the file"},
      {"writable_code", "incf_1", [](Edit& e) { e.segment(PT_LOAD, PF_X)->p_flags |= PF_W; },
       "both writable and executable"},
      // Zero bytes past the file's in a read-only segment: the loader
      // makes the page writable to clear them (mprotect), then read-only.
      {"read_only_bss", "decay_1",
       [](Edit& e) { e.phdr(e.index_of(e.segment(PT_LOAD, PF_X)) + 1)->p_memsz += 0x100; },
       "bytes past its file bytes"},
      {"interpreter", "incf_1", [](Edit& e) { e.segment(PT_NOTE)->p_type = PT_INTERP; },
       "names a program interpreter (PT_INTERP)"},
      {"exec_stack", "incf_1", [](Edit& e) { e.segment(PT_GNU_STACK)->p_flags |= PF_X; }, "executable stack"},
      {"no_stack_header", "incf_1", [](Edit& e) { e.segment(PT_GNU_STACK)->p_type = PT_NULL; },
       "no PT_GNU_STACK"},
  };
}

// Dynamic entries.
std::vector<Hostile> dynamic_entries() {
  return {
      {"textrel", "incf_1", [](Edit& e) { e.add_tag(DT_TEXTREL, 0); }, "has text relocations (DT_TEXTREL)"},
      {"df_textrel", "incf_1", [](Edit& e) { e.tag(DT_FLAGS)->d_un.d_val |= DF_TEXTREL; },
       "has text relocations (DF_TEXTREL)"},
      {"runpath", "incf_1", [](Edit& e) { e.add_tag(DT_RUNPATH, 1); },
       "records a library search path (RUNPATH): incf_1_kernel"},
      {"rpath", "incf_1", [](Edit& e) { e.add_tag(DT_RPATH, 1); }, "records a library search path (RPATH)"},
      {"needed", "incf_1", [](Edit& e) { e.add_tag(DT_NEEDED, 1); },
       "needs incf_1_kernel, and this kernel needs no library"},
      {"duplicate_tag", "incf_1", [](Edit& e) { e.add_tag(DT_SYMTAB, 0x200); },
       "the loader keeps only the last"},
  };
}

// Relocations: each one the import's slot, written once.
std::vector<Hostile> relocations() {
  return {
      {"slot_rebound_to_own_code", "decay_1",
       [](Edit& e) {
         second_table(e, {0x3ff8, ELF64_R_INFO(0, R_X86_64_RELATIVE),
                          static_cast<std::int64_t>(entry_value(e, "decay_1"))});
       },
       "has a relocation of type R_X86_64_RELATIVE at 0x3ff8 (DT_JMPREL)"},
      {"slot_written_twice", "decay_1",
       [](Edit& e) {
         second_table(e, {0x3ff8, ELF64_R_INFO(1, R_X86_64_JUMP_SLOT), 0});
       },
       "has two relocations of the slot at 0x3ff8 (DT_JMPREL)"},
      {"slot_bound_to_own_entry", "decay_1",
       [](Edit& e) { e.rela(0)->r_info = ELF64_R_INFO(e.symbol_named("decay_1_kernel"), R_X86_64_GLOB_DAT); },
       "binds decay_1_kernel, not the import"},
      {"relative_count", "decay_1", [](Edit& e) { e.add_tag(DT_RELACOUNT, 1); },
       "the loader applies that many relocations as relative"},
      {"relro_over_code", "incf_1",
       [](Edit& e) {
         Elf64_Phdr* relro = e.segment(PT_GNU_RELRO);
         const Elf64_Phdr* code = e.segment(PT_LOAD, PF_X);
         relro->p_memsz += relro->p_vaddr - code->p_vaddr;
         relro->p_vaddr = relro->p_paddr = code->p_vaddr;
       },
       "PT_GNU_RELRO at 0x1000 does not lie in one writable segment"},
      {"entry_at_zero", "incf_1", [](Edit& e) { e.symbol(e.symbol_named("incf_1_kernel"))->st_value = 0; },
       "incf_1_kernel has the value 0"},
      {"relocation_in_code", "decay_1", [](Edit& e) { e.rela(0)->r_offset = entry_value(e, "decay_1"); },
       "which is not writable (a text relocation)"},
      {"relocation_in_dynamic", "decay_1",
       [](Edit& e) { e.rela(0)->r_offset = e.segment(PT_DYNAMIC)->p_vaddr; }, "into the dynamic section"},
  };
}

// Symbols and versions.
std::vector<Hostile> symbols_and_versions() {
  return {
      {"import_hidden", "decay_1", [](Edit& e) { e.symbol(e.symbol_named("expf"))->st_other = STV_HIDDEN; },
       "expf is imported with hidden visibility: the loader binds it to the library itself"},
      {"absolute_entry", "incf_1",
       [](Edit& e) { e.symbol(e.symbol_named("incf_1_kernel"))->st_shndx = SHN_ABS; },
       "is an absolute symbol (SHN_ABS)"},
      {"entry_hidden_by_bloom", "incf_1",
       [](Edit& e) {
         std::memset(e.at<std::uint64_t>(e.offset_of(e.tag(DT_GNU_HASH)->d_un.d_ptr) + 16), 0, 8);
       },
       "the hash tables do not lead to incf_1_kernel"},
      {"bloom_shift", "incf_1",
       [](Edit& e) { *e.at<std::uint32_t>(e.offset_of(e.tag(DT_GNU_HASH)->d_un.d_ptr) + 12) = 38; },
       "Bloom shift is 38"},
      {"entry_past_the_hash", "incf_1",
       [](Edit& e) {
         // Every bucket emptied: the chains reach no symbol past the first.
         const std::uint64_t at = e.offset_of(e.tag(DT_GNU_HASH)->d_un.d_ptr);
         const std::uint32_t nbuckets = *e.at<std::uint32_t>(at), bloom = *e.at<std::uint32_t>(at + 8);
         std::memset(e.at<std::uint32_t>(at + 16 + 8 * bloom), 0, 4 * nbuckets);
       },
       "(.dynsym) is 48 bytes where the loader reads 24 of DT_SYMTAB"},
      {"entry_at_hidden_version", "decay_1",
       [](Edit& e) { *e.versym(e.symbol_named("decay_1_kernel")) = 0x8002; },
       "decay_1_kernel has version index 0x8002"},
      {"version_definitions", "decay_1",
       [](Edit& e) {
         e.add_tag(DT_VERDEF, e.tag(DT_VERNEED)->d_un.d_ptr);
         e.add_tag(DT_VERDEFNUM, 1);
       },
       "DT_VERDEF"},
      {"import_at_hidden_version", "decay_1", [](Edit& e) { *e.versym(e.symbol_named("expf")) |= 0x8000; },
       "expf is imported at a hidden version"},
      {"version_hash", "decay_1", [](Edit& e) { e.first_vernaux()->vna_hash ^= 1; },
       "the version GLIBC_2.27 carries a hash that is not its name's"},
      {"version_count", "decay_1", [](Edit& e) { e.tag(DT_VERNEEDNUM)->d_un.d_val = 2; },
       "DT_VERNEEDNUM says 2 version needs where the chain has 1"},
  };
}

// Blow-ups: refused at their caps, before any work that grows with them.
std::vector<Hostile> blow_ups() {
  return {
      {"200_code_segments", "incf_1", [](Edit& e) { many_code_segments(e, 200); },
       "200 program headers, more than the 32"},
      {"200_code_segments_over_16_mib", "incf_1",
       [](Edit& e) {
         many_code_segments(e, 200);
         e.bytes.resize(16u << 20);
       },
       "4194304"},
      {"600000_sections", "incf_1",
       [](Edit& e) {
         e.shdr(0)->sh_size = 600000;
         e.ehdr()->e_shnum = 0;
       },
       "extended numbering"},
      {"60000_sections", "incf_1", [](Edit& e) { e.ehdr()->e_shnum = 60000; },
       "60000 sections, more than the 256"},
      // Memory the file does not show: one segment zero-filled to a
      // terabyte, or small segments a gigabyte apart, all of which the
      // loader would reserve.
      {"terabyte_memsz", "incf_1", [](Edit& e) { e.segment(PT_LOAD, PF_W)->p_memsz = 1ull << 40; },
       "is larger in memory than the 4194304 bytes"},
      {"segments_a_gigabyte_apart", "incf_1",
       [](Edit& e) { e.segment(PT_LOAD, PF_W)->p_vaddr += 1ull << 30; },
       "more than the 8388608 a kernel library may map"},
  };
}

const std::vector<Hostile>& hostile() {
  static const std::vector<Hostile> table = [] {
    std::vector<Hostile> all;
    for (auto part :
         {load_time_code, program_headers, dynamic_entries, relocations, symbols_and_versions, blow_ups}) {
      const std::vector<Hostile> p = part();
      all.insert(all.end(), p.begin(), p.end());
    }
    return all;
  }();
  return table;
}

// Writes one row's file and returns its path. Each call starts from the genuine library and
// truncates the old file, so tests may call it in any order. An edit that cannot find its target
// throws, which fails the test instead of leaving the library unedited.
fs::path write_hostile(const Hostile& h) {
  const catalog::Kernel& k = kernel(h.kernel);
  Edit e(kPack / k.library());
  h.edit(e);
  const fs::path file = scratch() / "hostile" / h.what / k.library();
  e.write(file);
  return file;
}

TEST(LoaderView, HostileFilesAreRefusedWithTheirReason) {
  for (const Hostile& h : hostile()) {
    const fs::path file = write_hostile(h);
    const Opened o = open_kernel(read(file), expect_of(kernel(h.kernel)));
    // Stops the test at the first accepted file, before its reason is looked at.
    ASSERT_FALSE(o.kernel) << h.what << " was accepted";
    EXPECT_TRUE(has(o.fault, h.reason)) << h.what << ": " << o.fault;
  }
}

// verify, call and prove read a file alike: the same refusal from each.
TEST(LoaderView, VerifyCallAndProveRefuseEachHostileFileForTheSameReason) {
  for (const Hostile& h : hostile()) {
    const fs::path file = write_hostile(h);
    const std::string dir = file.parent_path().string();
    const Outcome v = kpack(
        {"verify", "--dir", dir, "--only", h.kernel, "--skip", "cases,random,golden", "--timeout", "10"});
    EXPECT_EQ(v.status, 1) << h.what << "\n" << v.out << v.err;
    EXPECT_TRUE(has(v.out, "contract: elf: ") && has(v.out, printable(h.reason))) << h.what << "\n" << v.out;
    const Outcome p = kpack({"prove", "--dir", dir, "--only", h.kernel});
    EXPECT_EQ(p.status, 1) << h.what << "\n" << p.out << p.err;
    EXPECT_TRUE(has(p.out, "cannot prove") && has(p.out, printable(h.reason))) << h.what << "\n" << p.out;
    const Outcome c = kpack({"call", h.kernel, "--dir", dir, "--timeout", "10"});
    EXPECT_EQ(c.status, 1) << h.what << "\n" << c.out << c.err;
    EXPECT_TRUE(has(c.err, printable(h.reason))) << h.what << "\n" << c.err;
  }
}

// The attack the reader's DT_NULL rule answers is real: the loader runs a
// DT_INIT that a cut-short .dynamic section header hides (here the entry,
// called as an initialiser with argc where its argument array should be,
// dies), while the unedited library loads quietly.
TEST(LoaderView, TheLoaderRunsTheInitialiserTheSectionHeaderHides) {
  const Hostile* cut = nullptr;
  // Keeps the row found so far when the name does not match. If the row is ever renamed, `cut`
  // stays null and the assertion below says so.
  for (const Hostile& h : hostile()) cut = std::string(h.what) == "dynamic_cut_short" ? &h : cut;
  ASSERT_NE(cut, nullptr);
  const fs::path file = write_hostile(*cut);
  const auto load = [](const fs::path& f) {
    // The alarm's signal kills the child after ten seconds, so an initialiser that hangs counts as
    // a death instead of stalling the run.
    return in_child([&] {
      ::alarm(10);
      return ::dlopen(f.c_str(), RTLD_NOW | RTLD_LOCAL) ? std::string() : std::string("dlopen failed");
    });
  };
  EXPECT_EQ(load(kPack / "incf_1.so"), "ok");
  // Nothing follows the colon: the child died inside dlopen, before in_child could write a result.
  EXPECT_EQ(load(file), "the child died: ");
}

// --- One opening ------------------------------------------------------------------

// The library's name swapped under kpack call, again and again, between the
// genuine file, a FIFO and a symbolic link to another copy: every run ends,
// and neither the FIFO nor the link's target is ever opened (inotify sees
// every opening; a look by O_PATH is none). The detector itself is shown to
// see an opening at the end.
TEST(OneOpening, ASwappedNameIsNeverOpenedUnlessARegularFile) {
  const fs::path dir = scratch() / "swap";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path name = dir / "incf_1.so", genuine = dir / "genuine", fifo = dir / "fifo",
                 target = dir / "target";
  fs::copy_file(kPack / "incf_1.so", genuine);
  fs::copy_file(kPack / "incf_1.so", target);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::copy_file(genuine, name);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);
  ASSERT_GE(::inotify_add_watch(watch, target.c_str(), IN_OPEN), 0);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path next = dir / "next";
    for (unsigned i = 0; !stop; ++i) {
      ::unlink(next.c_str());
      if (i % 3 == 0) ::link(genuine.c_str(), next.c_str());
      if (i % 3 == 1) ::link(fifo.c_str(), next.c_str());
      if (i % 3 == 2) ::symlink("target", next.c_str());
      ::rename(next.c_str(), name.c_str());
    }
  });
  std::map<std::string, int> seen;
  for (int run = 0; run < 40; ++run) {
    const Outcome c = kpack({"call", "incf_1", "--dir", dir.string(), "--timeout", "10"});
    EXPECT_TRUE(c.status == 0 || c.status == 1) << c.status << "\n" << c.err;
    ++seen[c.status == 0                                ? "called"
           : has(c.err, "incf_1.so is a FIFO")          ? "FIFO"
           : has(c.err, "incf_1.so is a symbolic link") ? "link"
                                                        : c.err];
  }
  stop = true;
  swapper.join();
  for (const auto& [what, n] : seen)
    EXPECT_TRUE(what == "called" || what == "FIFO" || what == "link") << what;
  char events[4096];
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "the FIFO or the link's target was opened";
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ::close(reader);
  EXPECT_GT(::read(watch, events, sizeof events), 0) << "inotify did not see an opening";
  ::close(watch);
}

// --- Plain text out -------------------------------------------------------------

TEST(PlainText, EscapesEveryByteATerminalWouldActOn) {
  // Input and expected text. The row with a zero byte gives its length, since a string made from a
  // bare literal would stop there. The backslash is doubled so that a name which spells out \x1b
  // cannot be mistaken for an escaped byte.
  const std::pair<std::string, std::string> table[] = {
      {"incf_1.so", "incf_1.so"},          {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {std::string("a\0b", 3), "a\\x00b"}, {"tab\there\r\n", "tab\\x09here\\x0d\\x0a"},
      {"\x7f\x80\xff", "\\x7f\\x80\\xff"}, {"back\\slash", "back\\\\slash"},
      {"\xc3\xa9", "\\xc3\\xa9"},
  };
  for (const auto& [in, want] : table) EXPECT_EQ(printable(in), want);
  // The limit counts bytes of input, and a cut text ends with the full length.
  EXPECT_EQ(printable(std::string(10, 'x'), 4), "xxxx... (10 bytes)");
}

// A library whose SONAME is a terminal's escape sequences, in a folder whose
// name is too: nothing kpack prints holds a control byte, and its JSON is
// valid JSON that holds the escaped text.
TEST(PlainText, NoControlByteReachesKpacksOutput) {
  const std::string trick = "\x1b[2J\x1b[HPASS\r\n\x1b[0m";
  // The literal is split because a hex escape takes every hex digit that follows: joined, the d of
  // "dir" would become part of \x07.
  const fs::path dir = scratch() / ("esc\x1b[31m\x07"
                                    "dir");
  Edit e(kPack / "incf_1.so");
  // A string table of its own in the build-id note's bytes: the entry's
  // name, then the trick; the section headers agree.
  Elf64_Shdr* note = e.section(".note.gnu.build-id");
  // 15 bytes of a zero, the 13 letters of the name and a zero; then the 17 of the trick and a last
  // zero, 33 in all. The entry's name stays at offset 1, where its symbol looks for it. The
  // explicit lengths keep the zeros.
  const std::string table = std::string("\0incf_1_kernel\0", 15) + trick + std::string(1, '\0');
  ASSERT_LE(table.size(), note->sh_size);
  std::memcpy(e.bytes.data() + note->sh_offset, table.data(), table.size());
  // Saved before the tag is overwritten, because the loop below finds the old string table's
  // section by this address.
  const std::uint64_t old = e.tag(DT_STRTAB)->d_un.d_ptr;
  e.tag(DT_STRTAB)->d_un.d_ptr = note->sh_addr;
  e.tag(DT_STRSZ)->d_un.d_val = table.size();
  for (std::size_t i = 0; i < e.ehdr()->e_shnum; ++i) {
    if (e.shdr(i)->sh_addr == old && e.shdr(i)->sh_type == SHT_STRTAB) {
      // One value serves as both address and file offset, which holds only because the note lies
      // where the two are equal.
      e.shdr(i)->sh_addr = e.shdr(i)->sh_offset = note->sh_addr;
      e.shdr(i)->sh_size = table.size();
    }
  }
  // 15 is the offset in the new table at which the trick begins.
  e.add_tag(DT_SONAME, 15);
  e.write(dir / "incf_1.so");
  // A genuine library beside the edited one, so that the runs report on both kinds. The copy needs
  // the folder that the write above created.
  fs::copy_file(kPack / "copy_1.so", dir / "copy_1.so");
  const Opened o = open_kernel(e.bytes, expect_of(kernel("incf_1")));
  // The reader hands back the raw bytes; escaping them is left to whoever prints them.
  ASSERT_EQ(o.fault, "records a SONAME: " + trick);

  // The order of arguments matters: the loop below picks its checks by the last one ("--json",
  // "x=1"), and the first run is repeated after the loop.
  const std::vector<std::vector<std::string>> runs = {
      {"verify", "--dir", dir.string(), "--only", "incf_1,copy_1", "--trials", "5"},
      {"verify", "--dir", dir.string(), "--only", "incf_1,copy_1", "--trials", "5", "--json"},
      {"prove", "--dir", dir.string(), "--only", "incf_1,copy_1"},
      {"prove", "--dir", dir.string(), "--only", "incf_1,copy_1", "--json"},
      {"list", "--dir", dir.string()},
      {"call", "incf_1", "x=1", "--dir", dir.string()},
      {"verify", "--dir", dir.string() + "/missing\x1b[2J"},
      {"verify", "--dir", dir.string(), "--only", "incf\x1b[2J"},
      {"verify", "--dir", dir.string(), "--golden", dir.string() + "/incf_1.so"},
  };
  for (const auto& args : runs) {
    const Outcome r = kpack(args);
    // Escaped, so that a failure message does not send the control bytes to the terminal of
    // whoever runs the tests.
    const std::string what = printable(args[0] + " " + args.back());
    EXPECT_EQ(control_byte(r.out), "") << what << "\n" << printable(r.out, 2000);
    EXPECT_EQ(control_byte(r.err), "") << what << "\n" << printable(r.err, 2000);
    EXPECT_FALSE(has(r.out + r.err, "\x1b")) << what;
    // The list and call runs are checked for their output alone; each of the others has something
    // to refuse and must not exit with 0.
    if (args[0] != "list" && args.back() != "x=1") {
      EXPECT_NE(r.status, 0) << what;
    }
    if (args.back() == "--json") {
      // With exceptions turned off, text that is not JSON gives a discarded value, which the next
      // line reports together with the output.
      const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << what << ": not JSON\n" << r.out;
      // JSON doubles the backslashes of the escaped text, so \x1b is looked for as \\x1b. The
      // outer quotes are cut off because the trick is only part of a longer string.
      const std::string quoted = nlohmann::json(printable(trick)).dump();
      EXPECT_TRUE(has(r.out, quoted.substr(1, quoted.size() - 2))) << what << "\n" << r.out;
    }
  }
  const Outcome table_run = kpack(runs[0]);
  // The loop shows that nothing raw gets out; this shows that the SONAME and the folder's name are
  // printed in escaped form rather than dropped.
  EXPECT_TRUE(has(table_run.out, printable("records a SONAME: " + trick))) << table_run.out;
  EXPECT_TRUE(has(table_run.out, printable(dir.string()))) << table_run.out;
}

}  // namespace
}  // namespace kp::elf::test
