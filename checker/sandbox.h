// Running kernel code that nobody vouches for: in a forked child in a
// process group of its own, with every descriptor closed, the library loaded
// from a sealed in-memory copy of the bytes that were audited, and a
// system-call filter in place before the first call. The parent holds the
// deadline and the verdict; the child only leaves results in memory shared
// with the parent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>

#include "catalog/catalog.h"
#include "kernelpack/contract.h"

namespace kp::checker {

// A failure of this process, not of the library under test (no fork, no
// memory, no sandbox): the tool reports it and stops.
struct SystemError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How long a kernel's whole verification may take, from its start.
class TimeLimit {
 public:
  static TimeLimit none() { return TimeLimit(0); }
  static TimeLimit seconds_from_now(unsigned seconds) { return TimeLimit(seconds); }
  unsigned seconds() const { return seconds_; }  // 0: no limit
  bool expired() const;
  int remaining_ms() const;  // -1 for no limit, else >= 0
  std::string exceeded() const { return "took longer than " + std::to_string(seconds_) + " s"; }

 private:
  explicit TimeLimit(unsigned seconds);
  unsigned seconds_;
  std::chrono::steady_clock::time_point end_;
};

// The exact bytes of a library, in a sealed memory file that nobody can
// change: what is loaded is what was audited.
class SealedLibrary {
 public:
  SealedLibrary() = default;
  // Throws SystemError when the memory file cannot be made.
  SealedLibrary(std::span<const std::uint8_t> bytes, const std::string& name);
  SealedLibrary(SealedLibrary&& other) noexcept;
  SealedLibrary& operator=(SealedLibrary&& other) noexcept;
  SealedLibrary(const SealedLibrary&) = delete;
  SealedLibrary& operator=(const SealedLibrary&) = delete;
  ~SealedLibrary();
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Memory shared between the parent and its children: an anonymous shared
// mapping made before the fork. Zeroed when made.
class SharedMemory {
 public:
  explicit SharedMemory(std::size_t bytes);  // throws SystemError
  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  ~SharedMemory();
  std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

// What the child leaves in shared memory about its own end, besides the
// results of the work. Written by the child's fault handlers too.
struct ChildNotes {
  volatile int syscall = -1;      // the system call the filter trapped
  volatile int fault_signal = 0;  // the signal a fault handler saw
  volatile bool fault_in_kernel = false;
  volatile bool page_fault = false;
  char step[240] = {};            // what the child was doing, for messages
  char load_error[240] = {};      // why the library did not load, or the
                                  // harness could not go on
  void set_step(const std::string& what);
  std::string last_step() const;
};

// How a child ended, as its parent saw it.
struct ChildEnd {
  enum class How { exited, signalled, timed_out, syscall };
  How how = How::exited;
  int status = 0;   // exit status, or the signal
  int syscall = -1;
  bool fault_in_kernel = false, page_fault = false;
  std::string step;
  bool clean() const { return how == How::exited && status == 0; }
  // "took longer than 3 s", "made a system call (number 57, fork)",
  // "died of SIGSEGV (page fault) in the kernel", "exited with status 3";
  // with " while <step>" when the child named one.
  std::string describe(const TimeLimit& limit) const;
  // In a word or two: "TIMEOUT", "SIGSEGV", "SYSCALL", "EXIT 3", "LOAD".
  std::string label() const;
};

// Runs body() in a forked child and waits for it until the limit: the child
// is in its own process group, which is killed (grandchildren included) when
// the child ends or the time is up. The child keeps only descriptor
// `keep_fd` (the library) and exits with body's status. Throws SystemError
// when the child cannot be made.
ChildEnd run_sandboxed(const std::function<int()>& body, ChildNotes& notes, int keep_fd,
                       const TimeLimit& limit);

// In the child: loads the sealed library, notes where its code lies, closes
// the library's descriptor and installs the system-call filter. From here on
// the process can make only the system calls the harness needs between
// kernel calls (memory, threads, signal returns, exit); any other traps and
// ends the child, noted in `notes`. Exits the child (status 70) when the
// library cannot be loaded or the filter cannot be installed.
kernel_entry load_sandboxed(const SealedLibrary& library, const catalog::Kernel& kernel,
                            ChildNotes& notes);

// Whether a child that cannot install the system-call filter stops with
// SystemError (the default) or goes on unfiltered. Only the test suite's
// run of this build's own kernels under a user-mode CPU emulator, which has
// no seccomp, goes on. (A harness built with AddressSanitizer, the debug
// preset, also allows sigaltstack, which that runtime calls.)
void allow_unfiltered_children(bool allow);

// The name of a signal ("SIGSEGV") and of a system call ("fork").
std::string signal_name(int sig);
std::string syscall_name(int number);

// The child's exit status when it could not load the library or install
// the filter.
inline constexpr int kLoadFailed = 70;
inline constexpr int kSandboxFailed = 71;
// The child's exit status when the harness itself failed (no memory, no
// thread): run_sandboxed throws SystemError with the child's message.
inline constexpr int kHarnessFailed = 73;

// In a child: ends it with kHarnessFailed and `why` for the parent.
[[noreturn]] void harness_failed(ChildNotes& notes, const std::string& why);

}  // namespace kp::checker
