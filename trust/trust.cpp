#include "trust.h"

#include <dlfcn.h>
#include <unistd.h>

#include <utility>

#include "elf/file.h"
#include "prover/prove.h"
#include "prover/report.h"
#include "text/text.h"

namespace kp::trust {

Library Library::open(const std::filesystem::path& dir, const catalog::Kernel& kernel) {
  return open_file(dir / kernel.library(), kernel);
}

Library Library::open_file(const std::filesystem::path& file, const catalog::Kernel& kernel) {
  return open_checked(file, kernel, {});
}

Library Library::open_checked(const std::filesystem::path& file, const catalog::Kernel& kernel,
                              const Check& also) {
  const std::string name = text::printable(file.filename().string(), 160);
  // The one opening: everything below reads these bytes, and only these.
  const elf::LibraryBytes read = elf::read_library(file);
  if (!read.ok()) throw Refused(text::printable(read.fault, 400));
  const prover::Proof proof = prover::prove(kernel, read.bytes);
  if (proof.verdict != prover::Verdict::proven) {
    throw Refused(name + ": " + prover::to_string(proof.verdict) + ": " +
                  text::printable(prover::reason(kernel, proof), 400));
  }
  if (also) also(read.bytes, name);
  std::string why;
  elf::SealedLibrary sealed = elf::SealedLibrary::seal(read.bytes, kernel.library(), &why);
  if (!sealed) throw host::Error(name + ": " + why);
  // The loader takes an object already loaded under the same name for the
  // one asked for: none may be.
  const std::string path = sealed.path();
  if (void* already = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    ::dlclose(already);
    throw host::Error(name + ": another library is loaded as " + path);
  }
  host::Library loaded = host::Library::open(path, kernel.entry());
  // The descriptor the library was loaded by stays open with it: its
  // number, and so the library's name, is not handed out again meanwhile.
  return Library(sealed.release(), std::move(loaded));
}

Library::Library(Library&& other) noexcept
    : sealed_(std::exchange(other.sealed_, -1)), loaded_(std::move(other.loaded_)) {
  other.loaded_.reset();
}

Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    release();
    sealed_ = std::exchange(other.sealed_, -1);
    loaded_ = std::move(other.loaded_);
    other.loaded_.reset();
  }
  return *this;
}

Library::~Library() { release(); }

void Library::release() noexcept {
  loaded_.reset();
  if (sealed_ >= 0) ::close(sealed_);
  sealed_ = -1;
}

}  // namespace kp::trust
