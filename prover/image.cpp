/*
 * Turns a library's bytes into an Image and answers address queries against it. The path and
 * entry-name loaders both end in the byte-vector overload, which has the ELF reader check the file
 * before copying out segments, page rights and GOT bindings. The queries then work on those copies
 * alone: rights come from the pages, contents from the segments' file bytes.
 */
#include "image.h"

#include "elf/file.h"
#include "elf/loader_view.h"

namespace kp::prover {
const Segment* Image::segment(std::uint64_t addr, std::uint64_t size) const {
  for (const Segment& s : segments) {
    // Testing size against filesz first keeps filesz - size from wrapping; with filesz 0x100 and
    // size 8, the last offset accepted is 0xF8.
    if (addr >= s.vaddr && size <= s.filesz && addr - s.vaddr <= s.filesz - size) return &s;
  }
  return nullptr;
}

bool Image::allows(std::uint64_t addr, std::uint64_t size, Access a) const {
  // An empty range is refused, and so is one whose end wraps past 2^64.
  if (size == 0 || addr + size < addr) return false;
  std::uint64_t at = addr;
  for (const Pages& p : pages) {  // in address order
    if (p.hi <= at) continue;
    if (p.lo > at) return false;  // a page no segment maps
    const bool ok = a == Access::read ? p.read : a == Access::write ? p.write : p.exec;
    if (!ok) return false;
    if (addr + size <= p.hi) return true;
    // The bytes below `at` are now proven, so a 16-byte read at 0x1ff8 whose run ends at 0x2000
    // still needs the next run to start there and be readable.
    at = p.hi;
  }
  return false;
}

const std::uint8_t* Image::bytes(std::uint64_t addr, std::uint64_t size) const {
  const Segment* s = segment(addr, size);
  if (s == nullptr) return nullptr;
  // A GOT slot holds what the loader writes there, not its file bytes.
  auto slot = got.lower_bound(addr >= 7 ? addr - 7 : 0);
  // Slots are 8 bytes, so one starting up to 7 bytes below addr still overlaps: for addr 0x4004
  // the search starts at 0x3ffd and finds a slot at 0x4000.
  if (slot != got.end() && slot->first < addr + size) return nullptr;
  // The pointer is into `file`, so it lasts only as long as that vector's storage.
  return file.data() + s->offset + (addr - s->vaddr);
}

Loaded load_image(const std::filesystem::path& path, const catalog::Kernel& kernel) {
  elf::LibraryBytes read = elf::read_library(path);
  if (!read.ok()) {
    Loaded out;
    out.error = read.fault;
    return out;
  }
  return load_image(std::move(read.bytes), kernel);
}

Loaded load_image(std::vector<std::uint8_t> bytes, const catalog::Kernel& kernel) {
  Loaded out;
  Image img;
  img.file = std::move(bytes);
  elf::Expect expect;
  expect.entry = kernel.entry();
  if (kernel.import != nullptr) {
    expect.import = elf::Import{std::string(kernel.import->library), std::string(kernel.import->symbol),
                                std::string(kernel.import->version)};
  }
  // The same reading and the same rules as kpack verify's ELF audit.
  const elf::Opened opened = elf::open_kernel(img.file, expect);
  if (!opened.kernel) {
    out.error = opened.fault;
    return out;
  }
  const elf::KernelFile& k = *opened.kernel;
  for (const elf::Segment& s : k.view.loads) {
    img.segments.push_back({s.vaddr, s.filesz, s.memsz, s.offset, s.exec(), s.write()});
  }
  for (const elf::Mapping& m : elf::mappings(k.view))
    img.pages.push_back({m.lo, m.hi, m.read, m.write, m.exec});
  img.entry = k.entry;
  for (const elf::KernelFile::Slot& slot : k.slots) {
    img.got[slot.address] = slot.symbol;
    img.got_version[slot.address] = slot.version;
  }
  // Set only here, so a failed load leaves `image` empty and `error` filled.
  out.image = std::move(img);
  return out;
}

Loaded load_image(const std::filesystem::path& path, const std::string& entry) {
  // The entry is looked up before the file is touched; the first match wins.
  for (const catalog::Kernel& k : catalog::kernels()) {
    if (k.entry() == entry) return load_image(path, k);
  }
  Loaded out;
  out.error = "no kernel of the pack has the entry " + entry;
  return out;
}

}  // namespace kp::prover
