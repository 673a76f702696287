// A small editor of ELF files for the tests: a copy of a genuine kernel
// library whose headers, dynamic entries, symbols and relocations a test
// changes in place to make a hostile one.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace kp::elf::test {

class Edit {
 public:
  explicit Edit(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (bytes.size() < sizeof(Elf64_Ehdr)) throw std::runtime_error("cannot read " + file.string());
  }

  std::vector<std::uint8_t> bytes;

  template <class T>
  T* at(std::uint64_t offset) {
    if (offset + sizeof(T) > bytes.size()) throw std::runtime_error("edit past the end of the file");
    return reinterpret_cast<T*>(bytes.data() + offset);
  }
  Elf64_Ehdr* ehdr() { return at<Elf64_Ehdr>(0); }
  Elf64_Phdr* phdr(std::size_t i) { return at<Elf64_Phdr>(ehdr()->e_phoff + i * sizeof(Elf64_Phdr)); }
  // The first program header of a type (and with these flags set).
  Elf64_Phdr* segment(std::uint32_t type, std::uint32_t flags = 0) {
    for (std::size_t i = 0; i < ehdr()->e_phnum; ++i) {
      if (phdr(i)->p_type == type && (phdr(i)->p_flags & flags) == flags) return phdr(i);
    }
    throw std::runtime_error("no such program header");
  }
  std::size_t index_of(const Elf64_Phdr* p) { return static_cast<std::size_t>(p - phdr(0)); }
  Elf64_Shdr* shdr(std::size_t i) { return at<Elf64_Shdr>(ehdr()->e_shoff + i * sizeof(Elf64_Shdr)); }
  Elf64_Shdr* section(const std::string& name) {
    const Elf64_Shdr* names = shdr(ehdr()->e_shstrndx);
    for (std::size_t i = 0; i < ehdr()->e_shnum; ++i) {
      const char* n = reinterpret_cast<const char*>(bytes.data() + names->sh_offset + shdr(i)->sh_name);
      if (name == n) return shdr(i);
    }
    throw std::runtime_error("no section " + name);
  }
  // The file offset of a loaded address.
  std::uint64_t offset_of(std::uint64_t vaddr) {
    for (std::size_t i = 0; i < ehdr()->e_phnum; ++i) {
      const Elf64_Phdr* p = phdr(i);
      if (p->p_type == PT_LOAD && vaddr >= p->p_vaddr && vaddr < p->p_vaddr + p->p_filesz) {
        return p->p_offset + (vaddr - p->p_vaddr);
      }
    }
    throw std::runtime_error("address not in the file");
  }
  Elf64_Dyn* dyn(std::size_t i) {
    return at<Elf64_Dyn>(segment(PT_DYNAMIC)->p_offset + i * sizeof(Elf64_Dyn));
  }
  std::size_t dyn_count() {
    std::size_t n = 0;
    while (dyn(n)->d_tag != DT_NULL) ++n;
    return n;
  }
  Elf64_Dyn* tag(std::int64_t t) {
    for (std::size_t i = 0; i < dyn_count(); ++i) {
      if (dyn(i)->d_tag == t) return dyn(i);
    }
    throw std::runtime_error("no dynamic tag " + std::to_string(t));
  }
  // A new dynamic entry in place of the first DT_NULL (the next one ends
  // the list); within PT_DYNAMIC's size.
  void add_tag(std::int64_t t, std::uint64_t value) {
    const std::size_t n = dyn_count();
    if ((n + 2) * sizeof(Elf64_Dyn) > segment(PT_DYNAMIC)->p_filesz)
      throw std::runtime_error("no room for a tag");
    *dyn(n) = Elf64_Dyn{t, {value}};
    *dyn(n + 1) = Elf64_Dyn{DT_NULL, {0}};
  }
  Elf64_Sym* symbol(std::size_t i) {
    return at<Elf64_Sym>(offset_of(tag(DT_SYMTAB)->d_un.d_ptr) + i * sizeof(Elf64_Sym));
  }
  // The index of the symbol of this name.
  std::size_t symbol_named(const std::string& name) {
    const std::uint64_t strtab = offset_of(tag(DT_STRTAB)->d_un.d_ptr);
    for (std::size_t i = 1;; ++i) {
      const char* n = reinterpret_cast<const char*>(bytes.data() + strtab + symbol(i)->st_name);
      if (name == n) return i;
    }
  }
  Elf64_Rela* rela(std::size_t i) {
    return at<Elf64_Rela>(offset_of(tag(DT_RELA)->d_un.d_ptr) + i * sizeof(Elf64_Rela));
  }
  std::uint16_t* versym(std::size_t i) {
    return at<std::uint16_t>(offset_of(tag(DT_VERSYM)->d_un.d_ptr) + 2 * i);
  }
  Elf64_Vernaux* first_vernaux() {
    const std::uint64_t need = offset_of(tag(DT_VERNEED)->d_un.d_ptr);
    return at<Elf64_Vernaux>(need + at<Elf64_Verneed>(need)->vn_aux);
  }

  void write(const std::filesystem::path& file) const {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
};

}  // namespace kp::elf::test
