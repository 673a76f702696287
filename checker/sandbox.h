// Running kernel code that nobody vouches for: in a forked child in a
// process group of its own, with every descriptor closed and its resources
// capped, the library loaded from a sealed in-memory copy of the bytes that
// were audited under a first system-call filter, and no system call at all
// allowed once it is loaded. The parent holds the deadline and the verdict;
// the child only leaves results in memory shared with the parent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <signal.h>
#include <span>
#include <stdexcept>
#include <string>

#include "catalog/catalog.h"
#include "elf/file.h"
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

  // The parent's own work (planning calls, judging them) while one lives:
  // the limit moves on by its length, so it is never charged to a kernel.
  class Uncharged {
   public:
    explicit Uncharged(const TimeLimit& limit) : limit_(limit), start_(std::chrono::steady_clock::now()) {}
    ~Uncharged() { limit_.end_ += std::chrono::steady_clock::now() - start_; }
    Uncharged(const Uncharged&) = delete;
    Uncharged& operator=(const Uncharged&) = delete;

   private:
    const TimeLimit& limit_;
    std::chrono::steady_clock::time_point start_;
  };

 private:
  explicit TimeLimit(unsigned seconds);
  unsigned seconds_;
  mutable std::chrono::steady_clock::time_point end_;
};

// The exact bytes of a library, in a sealed memory file that nobody can
// change: what is loaded is what was audited (elf/file.h).
using SealedLibrary = elf::SealedLibrary;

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
// results of the work. Written by the child's fault handlers too. Nothing
// here is trusted beyond what it can cost the kernel: a kernel may write it
// all (it shares the child's memory), but only to fail.
struct ChildNotes {
  volatile int syscall = -1;           // the system call the filter trapped
  volatile unsigned syscall_arch = 0;  // and its calling convention (AUDIT_ARCH_*)
  volatile int fault_signal = 0;       // the signal a fault handler saw
  volatile bool fault_in_kernel = false;
  volatile bool page_fault = false;
  volatile bool stack_overflow = false;  // the fault was in the guard below the call's stack
  volatile bool above_stack = false;     // in the pages above the caller's page of the stack
  volatile bool thread_memory = false;   // at the call's %fs and %gs bases
  volatile bool finished = false;        // the harness did all its work
  volatile bool ended = false;           // a fault or a trapped call stopped the child
  volatile bool load_failed = false;     // the library did not load (load_error says why)
  char step[240] = {};                   // what the child was doing, for messages
  char load_error[240] = {};             // why the library did not load, or the
                                         // harness could not go on after it did
  void set_step(const std::string& what);
  std::string last_step() const;
};

// How a child ended, as its parent saw it.
struct ChildEnd {
  // stopped: the child stopped before its work was done without a fault or
  // a system call (what the harness says in `step`).
  enum class How { exited, signalled, timed_out, syscall, stopped };
  How how = How::exited;
  int status = 0;  // exit status, or the signal
  int syscall = -1;
  unsigned syscall_arch = 0;  // AUDIT_ARCH_*: 0 or x86-64 for the 64-bit calls
  bool fault_in_kernel = false, page_fault = false, stack_overflow = false;
  bool above_stack = false, thread_memory = false;
  std::string step;
  bool clean() const { return how == How::exited && status == 0; }
  // "took longer than 3 s", "made a system call (number 57, fork)",
  // "died of SIGSEGV (page fault) in the kernel", "used more than 16384
  // bytes of stack", "exited with status 3";
  // with " while <step>" when the child named one.
  std::string describe(const TimeLimit& limit) const;
  // In a word or two: "TIMEOUT", "SIGSEGV", "SYSCALL", "EXIT 3", "LOAD",
  // "STOPPED".
  std::string label() const;
};

// A forked child running body(), in its own process group, with only
// descriptor `keep_fd` (the library) open, its core files, CPU time and
// address space capped. The parent waits until the child's notes say it
// finished or stopped, it dies, or the limit; then the whole group is
// killed and the child reaped. Children of the same parent may run at
// once, each waited for in turn.
class Child {
 public:
  // Throws SystemError when the child cannot be made.
  Child(const std::function<int()>& body, ChildNotes& notes, int keep_fd, const TimeLimit& limit);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // kills and reaps a child never waited for
  // Throws SystemError when the harness in the child failed before the
  // library was mapped (no memory, no thread): a failure of kpack.
  ChildEnd wait();
  // Without waiting: ends the child (killed and reaped) when it finished,
  // stopped, died or ran out of time, and says whether it has ended; a
  // child that finished gives back its CPU at once.
  bool poll();

 private:
  void conclude(bool in_time, bool died, const siginfo_t& info);
  ChildNotes& notes_;
  const TimeLimit& limit_;
  SharedMemory harness_;
  int pid_ = -1, pidfd_ = -1;
  std::optional<ChildEnd> end_;
  std::string harness_failure_;
};

// Runs body() in a child (Child above) and waits for it.
ChildEnd run_sandboxed(const std::function<int()>& body, ChildNotes& notes, int keep_fd,
                       const TimeLimit& limit);

// In the child, before anything of the library exists: installs a first
// system-call filter that allows only what mapping the sealed copy needs
// (reading files, mapping memory that is never both writable and
// executable, closing; no process, thread, signal handler, write or
// socket), loads the library under it, notes where its code lies, closes
// its descriptor and installs the second filter, which allows no system
// call at all, for every thread of the child. From here on the child only
// computes and writes shared memory; it ends by a fault it cannot handle
// (finish) or when its parent kills it.
// `before_calls` runs under the first filter, after loading: the last
// moment the harness may wake its threads.
kernel_entry load_sandboxed(const SealedLibrary& library, const catalog::Kernel& kernel, ChildNotes& notes,
                            const std::function<void()>& before_calls = {});

// In the child, before loading: the inaccessible pages below the stack its
// calls run on. A fault there is a call that used more stack than
// KERNELPACK_STACK_BYTES. Fault handlers run on a stack of their own.
void set_stack_guard(const void* low, const void* high);
// In the child: the pages above the caller's page of the call's stack,
// where a write faults ("wrote above its caller's frame"), and the
// inaccessible pages around the %fs and %gs bases a call runs with ("used
// %fs or %gs").
void set_call_guards(const void* above_lo, const void* above_hi, const void* thread_lo,
                     const void* thread_hi);

// In the child: tells the parent the work is done and ends the child
// without a system call (a fault it cannot handle).
[[noreturn]] void finish(ChildNotes& notes);

// Whether a child that cannot install the system-call filters stops with
// SystemError (the default) or goes on unfiltered. Only the test suite's
// run of this build's own kernels under a user-mode CPU emulator, which has
// no seccomp, goes on. (A harness built with AddressSanitizer, the debug
// preset, also allows the few calls that runtime makes between kernel
// calls: memory, alternate signal stacks, exit.)
void allow_unfiltered_children(bool allow);

// The name of a signal ("SIGSEGV") and of a system call ("fork").
std::string signal_name(int sig);
std::string syscall_name(int number);
// The name by the calling convention the call was made with: "exit" for
// number 1 made with `int $0x80`, marked "(32-bit)"; x32 calls "(x32)".
std::string syscall_name(int number, unsigned audit_arch);

// A library that could not be loaded is reported with this exit status.
inline constexpr int kLoadFailed = 70;

// In a child: a failure of the harness (no memory, no thread). Before the
// library is mapped it ends the child and is reported in memory the
// library never sees, as a failure of kpack; after, it stops the child as
// the library's failure (only the library's load-time code can cause it).
[[noreturn]] void harness_failed(ChildNotes& notes, const std::string& why);

}  // namespace kp::checker
