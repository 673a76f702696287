#include "image.h"

#include <elf.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace kp::prover {
namespace {

constexpr std::uint64_t kMaxFile = 64ull << 20;  // no kernel library comes near

std::string read_file(const std::filesystem::path& path, std::vector<std::uint8_t>& out) {
  // O_NONBLOCK: a FIFO must not block the open; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return "cannot open " + path.filename().string() + ": " + std::strerror(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return path.filename().string() + " is not a regular file";
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFile) {
    ::close(fd);
    return path.filename().string() + " is larger than 64 MiB";
  }
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != out.size()) return "cannot read " + path.filename().string();
  return "";
}

}  // namespace

const Segment* Image::segment(std::uint64_t addr, std::uint64_t size) const {
  for (const Segment& s : segments) {
    if (addr >= s.vaddr && size <= s.filesz && addr - s.vaddr <= s.filesz - size) return &s;
  }
  return nullptr;
}

const std::uint8_t* Image::bytes(std::uint64_t addr, std::uint64_t size) const {
  const Segment* s = segment(addr, size);
  return s ? file.data() + s->offset + (addr - s->vaddr) : nullptr;
}

Loaded load_image(const std::filesystem::path& path, const std::string& entry) {
  Loaded out;
  Image img;
  if (std::string e = read_file(path, img.file); !e.empty()) {
    out.error = e;
    return out;
  }
  elf_version(EV_CURRENT);
  Elf* e = elf_memory(reinterpret_cast<char*>(img.file.data()), img.file.size());
  GElf_Ehdr eh;
  if (e == nullptr || elf_kind(e) != ELF_K_ELF || gelf_getehdr(e, &eh) == nullptr ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_machine != EM_X86_64) {
    if (e) elf_end(e);
    out.error = path.filename().string() + " is not a 64-bit x86-64 ELF file";
    return out;
  }
  std::size_t nph = 0;
  if (elf_getphdrnum(e, &nph) == 0) {
    for (std::size_t i = 0; i < nph; ++i) {
      GElf_Phdr ph;
      if (gelf_getphdr(e, static_cast<int>(i), &ph) == nullptr || ph.p_type != PT_LOAD) continue;
      if (ph.p_offset > img.file.size() || ph.p_filesz > img.file.size() - ph.p_offset) continue;
      img.segments.push_back({ph.p_vaddr, ph.p_filesz, ph.p_memsz, ph.p_offset,
                              (ph.p_flags & PF_X) != 0, (ph.p_flags & PF_W) != 0});
    }
  }
  // Symbol versions: the version index of each dynamic symbol, and the
  // name of each needed version index.
  std::vector<std::uint16_t> versym;
  std::map<std::uint16_t, std::string> version_name;
  for (Elf_Scn* scn = elf_nextscn(e, nullptr); scn != nullptr; scn = elf_nextscn(e, scn)) {
    GElf_Shdr sh;
    if (gelf_getshdr(scn, &sh) == nullptr) continue;
    Elf_Data* d = elf_getdata(scn, nullptr);
    if (d == nullptr || d->d_buf == nullptr) continue;
    if (sh.sh_type == SHT_GNU_versym) {
      for (int i = 0; static_cast<std::size_t>(i) * 2 < d->d_size; ++i) {
        GElf_Versym v;
        if (gelf_getversym(d, i, &v) == nullptr) break;
        versym.push_back(v);
      }
    }
    if (sh.sh_type == SHT_GNU_verneed) {
      int offset = 0;
      for (std::size_t n = 0; n < sh.sh_info && offset >= 0; ++n) {
        GElf_Verneed need;
        if (gelf_getverneed(d, offset, &need) == nullptr) break;
        int aux = offset + static_cast<int>(need.vn_aux);
        for (std::size_t j = 0; j < need.vn_cnt; ++j) {
          GElf_Vernaux va;
          if (gelf_getvernaux(d, aux, &va) == nullptr) break;
          if (const char* name = elf_strptr(e, sh.sh_link, va.vna_name)) version_name[va.vna_other] = name;
          if (va.vna_next == 0) break;
          aux += static_cast<int>(va.vna_next);
        }
        if (need.vn_next == 0) break;
        offset += static_cast<int>(need.vn_next);
      }
    }
  }

  // The entry in the dynamic symbols; the GOT bindings in the relocations.
  bool found = false;
  for (Elf_Scn* scn = elf_nextscn(e, nullptr); scn != nullptr; scn = elf_nextscn(e, scn)) {
    GElf_Shdr sh;
    if (gelf_getshdr(scn, &sh) == nullptr) continue;
    Elf_Data* d = elf_getdata(scn, nullptr);
    if (d == nullptr || d->d_buf == nullptr) continue;
    if (sh.sh_type == SHT_DYNSYM && sh.sh_entsize != 0) {
      for (std::size_t i = 0; i < sh.sh_size / sh.sh_entsize; ++i) {
        GElf_Sym sym;
        if (gelf_getsym(d, static_cast<int>(i), &sym) == nullptr) break;
        const char* name = elf_strptr(e, sh.sh_link, sym.st_name);
        if (name != nullptr && entry == name && sym.st_shndx != SHN_UNDEF &&
            GELF_ST_TYPE(sym.st_info) == STT_FUNC) {
          img.entry = sym.st_value;
          found = true;
        }
      }
    }
    if (sh.sh_type == SHT_RELA && sh.sh_entsize != 0) {
      Elf_Scn* symscn = elf_getscn(e, sh.sh_link);
      GElf_Shdr symsh;
      if (symscn == nullptr || gelf_getshdr(symscn, &symsh) == nullptr) continue;
      Elf_Data* symd = elf_getdata(symscn, nullptr);
      if (symd == nullptr) continue;
      for (std::size_t i = 0; i < sh.sh_size / sh.sh_entsize; ++i) {
        GElf_Rela r;
        if (gelf_getrela(d, static_cast<int>(i), &r) == nullptr) break;
        const auto type = GELF_R_TYPE(r.r_info);
        if (type != R_X86_64_GLOB_DAT && type != R_X86_64_JUMP_SLOT) continue;
        GElf_Sym sym;
        if (gelf_getsym(symd, static_cast<int>(GELF_R_SYM(r.r_info)), &sym) == nullptr) continue;
        const char* name = elf_strptr(e, symsh.sh_link, sym.st_name);
        if (name != nullptr && sym.st_shndx == SHN_UNDEF && r.r_addend == 0) {
          img.got[r.r_offset] = name;
          const std::size_t index = GELF_R_SYM(r.r_info);
          if (symsh.sh_type == SHT_DYNSYM && index < versym.size()) {
            auto v = version_name.find(static_cast<std::uint16_t>(versym[index] & 0x7FFF));
            if (v != version_name.end()) img.got_version[r.r_offset] = v->second;
          }
        }
      }
    }
  }
  elf_end(e);
  if (!found) {
    out.error = path.filename().string() + " defines no function " + entry;
    return out;
  }
  out.image = std::move(img);
  return out;
}

}  // namespace kp::prover
