#include "file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

namespace kp::checker {
namespace {

// What a file that is not regular is, in the words of a refusal.
const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "is a directory";
  if (S_ISFIFO(mode)) return "is a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device";
  if (S_ISSOCK(mode)) return "is a socket";
  return "is not a regular file";
}

// Why open() or stat() failed on `path`, in one line.
std::string describe_errno(int err, const char* path) {
  if (err == ELOOP) return "is a symbolic link loop";
  if (err == ENOENT) {
    struct stat link;
    if (::lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) return "is a dangling symbolic link";
    return "does not exist";
  }
  if (err == ENOTDIR) return "does not exist (a directory on its path is a file)";
  return std::string("cannot be opened: ") + std::strerror(err);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The refusal of a regular file by its size, or nullopt when it is in range.
std::optional<std::string> size_fault(std::uintmax_t size, std::size_t max_bytes) {
  if (size == 0) return "is empty";
  if (size > max_bytes) return "is larger than " + std::to_string(max_bytes) + " bytes";
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> read_checked(const char* path, std::size_t max_bytes,
                                                      std::string& why) {
  // stat first, so that a device or a FIFO is never even opened; fstat after
  // the open, because the name may have changed hands in between.
  struct stat st;
  if (::stat(path, &st) != 0) {
    why = describe_errno(errno, path);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    why = kind_of(st.st_mode);
    return std::nullopt;
  }
  const Fd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    why = describe_errno(errno, path);
    return std::nullopt;
  }
  if (::fstat(fd.get(), &st) != 0) {
    why = std::string("cannot be examined: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    why = kind_of(st.st_mode);
    return std::nullopt;
  }
  if (auto fault = size_fault(static_cast<std::uintmax_t>(st.st_size), max_bytes)) {
    why = *fault;
    return std::nullopt;
  }
  // Read at most one byte more than the cap: a file that grows while it is
  // read is refused, not followed.
  const std::size_t limit = max_bytes < SIZE_MAX ? max_bytes + 1 : max_bytes;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  while (used < bytes.size()) {
    const ssize_t got = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      why = std::string("cannot be read: ") + std::strerror(errno);
      return std::nullopt;
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
    if (used == bytes.size() && used < limit) bytes.resize(used <= limit / 2 ? used * 2 : limit);
  }
  if (auto fault = size_fault(used, max_bytes)) {
    why = *fault;
    return std::nullopt;
  }
  bytes.resize(used);
  return bytes;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> read_regular_file(const std::filesystem::path& path,
                                                           std::size_t max_bytes, std::string* why) {
  std::string reason;
  std::optional<std::vector<std::uint8_t>> bytes;
  try {
    bytes = read_checked(path.c_str(), max_bytes, reason);
  } catch (const std::bad_alloc&) {
    bytes.reset();
    reason = "cannot be read: out of memory";
  } catch (...) {
    bytes.reset();
    reason = "cannot be read";
  }
  if (!bytes && why != nullptr) {
    try {
      *why = std::move(reason);
    } catch (...) {
    }
  }
  return bytes;
}

}  // namespace kp::checker
