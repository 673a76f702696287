// Opening a file that may be hostile, once: the one opener of kernel
// libraries (kpack verify, call and prove, and the trust component) and of
// the other files the tools read. The last component of the path is never
// followed when it is a symbolic link; nothing but a regular file is ever
// opened for reading (a FIFO or a device is looked at, never opened); at
// most a stated number of bytes is read. What was read is all that is used
// afterwards: a file replaced, re-linked or changed after its opening
// changes nothing of what is audited, proven or loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kp::elf {

// Reads the whole of `path` when it is a regular file of 1..max_bytes
// bytes. The path is resolved once, with O_PATH|O_NOFOLLOW (which opens
// nothing), the result examined by fstat, and only a regular file then
// opened for reading through that descriptor (O_RDONLY|O_NONBLOCK|
// O_CLOEXEC|O_NOCTTY), never by its name again. Never throws. On refusal
// returns nullopt and sets *why (when why is not null) to one line such as
// "is a FIFO", "is a directory", "is a device", "is a symbolic link",
// "does not exist", "is empty", "is larger than N bytes".
std::optional<std::vector<std::uint8_t>> read_regular_file(const std::filesystem::path& path,
                                                           std::size_t max_bytes, std::string* why);

// A kernel library's bytes: read_regular_file with the loader view's cap on
// a file (kMaxFileBytes); the fault is "<file name> <why>".
struct LibraryBytes {
  std::vector<std::uint8_t> bytes;
  std::string fault;  // empty when read
  bool ok() const { return fault.empty(); }
};
LibraryBytes read_library(const std::filesystem::path& path);

// The exact bytes of a library in a sealed memory file (memfd_create with
// MFD_ALLOW_SEALING, then F_SEAL_WRITE, F_SEAL_GROW, F_SEAL_SHRINK and
// F_SEAL_SEAL): nobody can change them, so what the loader maps from its
// descriptor ("/proc/self/fd/N") is what was audited and proven.
class SealedLibrary {
 public:
  SealedLibrary() = default;
  // The sealed copy, or an empty one with *why set (no memory file, no
  // seal: a failure of this process, not of the library).
  static SealedLibrary seal(std::span<const std::uint8_t> bytes, const std::string& name, std::string* why);
  // The same, throwing std::runtime_error with that line.
  SealedLibrary(std::span<const std::uint8_t> bytes, const std::string& name);
  SealedLibrary(SealedLibrary&& other) noexcept;
  SealedLibrary& operator=(SealedLibrary&& other) noexcept;
  SealedLibrary(const SealedLibrary&) = delete;
  SealedLibrary& operator=(const SealedLibrary&) = delete;
  ~SealedLibrary();
  int fd() const { return fd_; }
  // The descriptor, now the caller's to close.
  int release() { return std::exchange(fd_, -1); }
  // The name the loader opens it by: "/proc/self/fd/N".
  std::string path() const;
  explicit operator bool() const { return fd_ >= 0; }

 private:
  explicit SealedLibrary(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kp::elf
