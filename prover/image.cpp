#include "image.h"

#include "elf/file.h"
#include "elf/loader_view.h"

namespace kp::prover {
const Segment* Image::segment(std::uint64_t addr, std::uint64_t size) const {
  for (const Segment& s : segments) {
    if (addr >= s.vaddr && size <= s.filesz && addr - s.vaddr <= s.filesz - size) return &s;
  }
  return nullptr;
}

const std::uint8_t* Image::bytes(std::uint64_t addr, std::uint64_t size) const {
  const Segment* s = segment(addr, size);
  if (s == nullptr) return nullptr;
  // A GOT slot holds what the loader writes there, not its file bytes.
  auto slot = got.lower_bound(addr >= 7 ? addr - 7 : 0);
  if (slot != got.end() && slot->first < addr + size) return nullptr;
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
  img.entry = k.entry;
  for (const elf::KernelFile::Slot& slot : k.slots) {
    img.got[slot.address] = slot.symbol;
    img.got_version[slot.address] = slot.version;
  }
  out.image = std::move(img);
  return out;
}

Loaded load_image(const std::filesystem::path& path, const std::string& entry) {
  for (const catalog::Kernel& k : catalog::kernels()) {
    if (k.entry() == entry) return load_image(path, k);
  }
  Loaded out;
  out.error = "no kernel of the pack has the entry " + entry;
  return out;
}

}  // namespace kp::prover
