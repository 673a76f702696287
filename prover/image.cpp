#include "image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "elf/loader_view.h"

namespace kp::prover {
namespace {

std::string read_file(const std::filesystem::path& path, std::vector<std::uint8_t>& out) {
  // O_NONBLOCK: a FIFO must not block the open; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return "cannot open " + path.filename().string() + ": " + std::strerror(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return path.filename().string() + " is not a regular file";
  }
  if (static_cast<std::uint64_t>(st.st_size) > elf::kMaxFileBytes) {
    ::close(fd);
    return path.filename().string() + " is larger than " + std::to_string(elf::kMaxFileBytes) + " bytes";
  }
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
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

bool Image::allows(std::uint64_t addr, std::uint64_t size, Access a) const {
  if (size == 0 || addr + size < addr) return false;
  std::uint64_t at = addr;
  for (const Pages& p : pages) {  // in address order
    if (p.hi <= at) continue;
    if (p.lo > at) return false;  // a page no segment maps
    const bool ok = a == Access::read ? p.read : a == Access::write ? p.write : p.exec;
    if (!ok) return false;
    if (addr + size <= p.hi) return true;
    at = p.hi;
  }
  return false;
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
  std::vector<std::uint8_t> bytes;
  if (std::string e = read_file(path, bytes); !e.empty()) {
    Loaded out;
    out.error = e;
    return out;
  }
  return load_image(std::move(bytes), kernel);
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
