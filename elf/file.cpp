/*
 * Reads a regular file into memory under a size cap, and copies bytes into a sealed memory file.
 * read_library calls read_regular_file, which turns exceptions into a reason; that calls
 * read_checked, which reads from the descriptor open_regular has examined. Reasons travel back as
 * text, and read_library puts the file's name in front. A SealedLibrary owns its descriptor until
 * it is moved from, released or destroyed.
 */
#include "file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "loader_view.h"

namespace kp::elf {
namespace {

// What a file that is not regular is, in the words of a refusal.
const char* kind_of(mode_t mode) {
  // Reached for a link because O_PATH with O_NOFOLLOW yields the link itself instead of failing,
  // so fstat reports its type.
  if (S_ISLNK(mode)) return "is a symbolic link";
  if (S_ISDIR(mode)) return "is a directory";
  if (S_ISFIFO(mode)) return "is a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device";
  if (S_ISSOCK(mode)) return "is a socket";
  return "is not a regular file";
}

std::string describe_errno(int err) {
  if (err == ENOENT) return "does not exist";
  if (err == ENOTDIR) return "does not exist (a directory on its path is a file)";
  if (err == ELOOP) return "has a symbolic link loop on its path";
  return std::string("cannot be opened: ") + std::strerror(err);
}

// Closes its descriptor on every return path, and leaves a negative one from a failed open alone.
// Copying is deleted, as two owners would close the same number twice.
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

// The descriptor to read `path` by, or -1 with `why` set. The name is
// resolved once; O_PATH opens nothing (no FIFO end, no device driver), and
// the regular file it names is then opened through /proc/self/fd, which
// reaches that same file whatever the name now points at.
int open_regular(const char* path, std::size_t max_bytes, std::string& why) {
  const Fd at(::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (at.get() < 0) {
    why = describe_errno(errno);
    return -1;
  }
  struct stat st;
  if (::fstat(at.get(), &st) != 0) {
    why = std::string("cannot be examined: ") + std::strerror(errno);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    why = kind_of(st.st_mode);
    return -1;
  }
  if (auto fault = size_fault(static_cast<std::uintmax_t>(st.st_size), max_bytes)) {
    why = *fault;
    return -1;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(at.get());
  // `at` must still be open here, since the /proc name is built from its number. O_NOFOLLOW is
  // left out because that /proc entry is itself a link.
  const int fd = ::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    why = errno == ENOENT ? "cannot be opened: /proc is not mounted" : describe_errno(errno);
    return -1;
  }
  struct stat again;
  // Device and inode together identify a file, so both must match what was examined through `at`.
  if (::fstat(fd, &again) != 0 || !S_ISREG(again.st_mode) || again.st_dev != st.st_dev ||
      again.st_ino != st.st_ino) {
    ::close(fd);
    why = "changed while it was opened";
    return -1;
  }
  return fd;
}

std::optional<std::vector<std::uint8_t>> read_checked(const char* path, std::size_t max_bytes,
                                                      std::string& why) {
  const Fd fd(open_regular(path, max_bytes, why));
  if (fd.get() < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    why = std::string("cannot be examined: ") + std::strerror(errno);
    return std::nullopt;
  }
  // Read at most one byte more than the cap: a file that grows while it is
  // read is refused, not followed.
  const std::size_t limit = max_bytes < SIZE_MAX ? max_bytes + 1 : max_bytes;
  // The spare byte lets end of file show without growing. With a cap of 100 and a file of 60
  // bytes, 61 are allotted, 60 are read and the next read returns 0. If the file has grown to 200,
  // the full 61 become the limit of 101, and 101 bytes read are over the cap.
  std::vector<std::uint8_t> bytes(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_bytes) + 1);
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
    // Past half the limit, doubling would overshoot it, so the buffer goes straight to the limit.
    // Once `used` equals the limit nothing is added and the loop ends.
    if (used == bytes.size() && used < limit) bytes.resize(used <= limit / 2 ? used * 2 : limit);
  }
  // The size is judged again by the bytes really read, which may be more or fewer than fstat said.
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
  // Building the buffer or a message can throw; both handlers drop the bytes and leave a reason,
  // so a caller has only the optional to test.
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

LibraryBytes read_library(const std::filesystem::path& path) {
  LibraryBytes out;
  std::string why;
  if (auto bytes = read_regular_file(path, kMaxFileBytes, &why)) {
    out.bytes = std::move(*bytes);
  } else {
    out.fault = path.filename().string() + " " + why;
  }
  return out;
}

SealedLibrary SealedLibrary::seal(std::span<const std::uint8_t> bytes, const std::string& name,
                                  std::string* why) {
  // `err` is passed by value, so building the message cannot disturb it. When seal() returns this
  // empty object, the destructor of `sealed` closes the unfinished file.
  auto fail = [&](const char* what, int err) {
    if (why != nullptr) *why = std::string(what) + std::strerror(err);
    return SealedLibrary();
  };
  SealedLibrary sealed(::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (sealed.fd_ < 0) return fail("cannot make a memory file: ", errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(sealed.fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so it is reported as EIO; retrying it could loop forever.
    if (n <= 0) return fail("cannot fill a memory file: ", n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  // Sealing follows the last write because F_SEAL_WRITE makes later writes fail. F_SEAL_SEAL then
  // keeps the set of seals as it is.
  if (::fcntl(sealed.fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return fail("cannot seal a memory file: ", errno);
  return sealed;
}

SealedLibrary::SealedLibrary(std::span<const std::uint8_t> bytes, const std::string& name) {
  std::string why;
  *this = seal(bytes, name, &why);
  // When seal() failed, fd_ is still -1, so throwing from the constructor, which skips the
  // destructor, leaks no descriptor.
  if (fd_ < 0) throw std::runtime_error(why);
}

SealedLibrary::SealedLibrary(SealedLibrary&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SealedLibrary& SealedLibrary::operator=(SealedLibrary&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SealedLibrary::~SealedLibrary() {
  if (fd_ >= 0) ::close(fd_);
}

// The name is resolved by the process that opens it, so it works while this object holds the
// descriptor, and in a forked child that inherited it.
std::string SealedLibrary::path() const { return "/proc/self/fd/" + std::to_string(fd_); }

}  // namespace kp::elf
