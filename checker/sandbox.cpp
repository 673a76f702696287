#include "sandbox.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "host/host.h"

namespace kp::checker {

// ---- time ------------------------------------------------------------------

TimeLimit::TimeLimit(unsigned seconds)
    : seconds_(seconds), end_(std::chrono::steady_clock::now() + std::chrono::seconds(seconds)) {}

bool TimeLimit::expired() const { return remaining_ms() == 0; }

int TimeLimit::remaining_ms() const {
  if (seconds_ == 0) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      end_ - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1LL << 30));
}

// ---- the sealed library and shared memory ----------------------------------

SealedLibrary::SealedLibrary(std::span<const std::uint8_t> bytes, const std::string& name) {
  fd_ = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd_ < 0) throw SystemError(std::string("cannot make a memory file: ") + std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd_);
      fd_ = -1;
      throw SystemError(std::string("cannot fill a memory file: ") + std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    const int err = errno;
    ::close(fd_);
    fd_ = -1;
    throw SystemError(std::string("cannot seal a memory file: ") + std::strerror(err));
  }
}

SealedLibrary::SealedLibrary(SealedLibrary&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SealedLibrary& SealedLibrary::operator=(SealedLibrary&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SealedLibrary::~SealedLibrary() {
  if (fd_ >= 0) ::close(fd_);
}

SharedMemory::SharedMemory(std::size_t bytes) : size_(std::max<std::size_t>(bytes, 1)) {
  void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    throw SystemError("cannot map " + std::to_string(size_) + " bytes of shared memory: " +
                      std::strerror(errno));
  }
  data_ = static_cast<std::byte*>(p);
}

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SharedMemory::~SharedMemory() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

void ChildNotes::set_step(const std::string& what) {
  const std::size_t n = std::min(what.size(), sizeof step - 1);
  std::memcpy(step, what.data(), n);
  step[n] = '\0';
}

std::string ChildNotes::last_step() const { return std::string(step, strnlen(step, sizeof step)); }

// ---- names -----------------------------------------------------------------

std::string signal_name(int sig) {
  if (const char* abbrev = ::sigabbrev_np(sig)) return std::string("SIG") + abbrev;
  return "signal " + std::to_string(sig);
}

std::string syscall_name(int number) {
  char* name = ::seccomp_syscall_resolve_num_arch(SCMP_ARCH_X86_64, number);
  std::string s = name != nullptr ? name : "unknown";
  std::free(name);
  return s;
}

std::string ChildEnd::describe(const TimeLimit& limit) const {
  std::string s;
  switch (how) {
    case How::timed_out: s = limit.exceeded(); break;
    case How::syscall:
      s = "made a system call (number " + std::to_string(syscall) + ", " + syscall_name(syscall) + ")";
      break;
    case How::signalled:
      s = "died of " + signal_name(status);
      if (status == SIGSEGV) s += page_fault ? " (page fault)" : " (general protection)";
      if (fault_in_kernel) s += " in the kernel";
      break;
    case How::exited:
      if (status == kLoadFailed && !step.empty()) return "could not be loaded: " + step;
      s = "exited with status " + std::to_string(status);
      break;
  }
  if (!step.empty()) s += " while " + step;
  return s;
}

std::string ChildEnd::label() const {
  switch (how) {
    case How::timed_out: return "TIMEOUT";
    case How::syscall: return "SYSCALL";
    case How::signalled: return signal_name(status);
    case How::exited: break;
  }
  return status == kLoadFailed ? "LOAD" : "EXIT " + std::to_string(status);
}

// ---- the child -------------------------------------------------------------

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedHarness = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizedHarness = true;
#else
constexpr bool kSanitizedHarness = false;
#endif
#else
constexpr bool kSanitizedHarness = false;
#endif

ChildNotes* g_notes = nullptr;
bool g_allow_unfiltered = false;
std::uintptr_t g_code_lo = 0, g_code_hi = 0;

// Async-signal-safe: notes the fault and returns with the handler reset, so
// the faulting instruction runs again and ends the child with its signal.
void on_fault(int sig, siginfo_t* info, void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  const auto ip = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  if (g_notes != nullptr) {
    g_notes->fault_signal = sig;
    g_notes->fault_in_kernel = ip >= g_code_lo && ip < g_code_hi;
    g_notes->page_fault =
        sig == SIGSEGV && (info->si_code == SEGV_MAPERR || info->si_code == SEGV_ACCERR);
  }
}

// A system call the filter refused: note its number and end the child.
void on_trapped_syscall(int, siginfo_t* info, void*) {
  if (g_notes != nullptr) g_notes->syscall = info->si_syscall;
  ::syscall(SYS_exit_group, 72);
}

void catch_faults() {
  struct sigaction sa {};
  sa.sa_sigaction = on_fault;
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) ::sigaction(sig, &sa, nullptr);
  struct sigaction sys {};
  sys.sa_sigaction = on_trapped_syscall;
  sys.sa_flags = SA_SIGINFO;
  sigemptyset(&sys.sa_mask);
  ::sigaction(SIGSYS, &sys, nullptr);
}

int code_range(dl_phdr_info* info, std::size_t, void* base) {
  if (reinterpret_cast<void*>(info->dlpi_addr) != base) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
    const std::uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
    if (g_code_lo == 0 || lo < g_code_lo) g_code_lo = lo;
    if (lo + ph.p_memsz > g_code_hi) g_code_hi = lo + ph.p_memsz;
  }
  return 1;
}

// What the harness does between kernel calls: memory for frames and guard
// pages, threads for the concurrency check (clone only as a thread; clone3
// answers ENOSYS so that the C library falls back to clone), their
// synchronisation and end, signal masks and handlers (not SIGSYS's), signal
// returns from the fault handlers, and exit.
// Everything else (read, write, open, fork, exec, kill, sleep, ...) traps.
bool install_filter() {
  scmp_filter_ctx ctx = ::seccomp_init(SCMP_ACT_TRAP);
  if (ctx == nullptr) return false;
  bool ok = true;
  for (int nr : {SCMP_SYS(brk), SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mprotect),
                 SCMP_SYS(madvise), SCMP_SYS(mremap), SCMP_SYS(futex), SCMP_SYS(set_robust_list),
                 SCMP_SYS(rseq), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn),
                 SCMP_SYS(sched_yield), SCMP_SYS(gettid), SCMP_SYS(getpid), SCMP_SYS(exit),
                 SCMP_SYS(exit_group), SCMP_SYS(clock_gettime)}) {
    ok = ok && ::seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0) == 0;
  }
  // A harness built with AddressSanitizer (the debug preset) carries its
  // runtime into the child, which sets an alternate signal stack whenever
  // a handler is installed; a release build never allows it.
  if (kSanitizedHarness) ok = ok && ::seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(sigaltstack), 0) == 0;
  ok = ok && ::seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                                SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)) == 0;
  ok = ok && ::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
  // The C library sets handlers when it starts a thread; never for SIGSYS,
  // whose handler reports a trapped call.
  ok = ok && ::seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(rt_sigaction), 1,
                                scmp_arg_cmp{0, SCMP_CMP_NE, SIGSYS, 0}) == 0;
  ok = ok && ::seccomp_load(ctx) == 0;
  ::seccomp_release(ctx);
  return ok;
}

void close_all_but(int keep) {
  if (keep > 0) ::syscall(SYS_close_range, 0u, static_cast<unsigned>(keep - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
}

}  // namespace

kernel_entry load_sandboxed(const SealedLibrary& library, const catalog::Kernel& kernel,
                            ChildNotes& notes) {
  g_notes = &notes;
  catch_faults();
  static std::unique_ptr<host::Library> keep;
  try {
    keep = std::make_unique<host::Library>(
        host::Library::open("/proc/self/fd/" + std::to_string(library.fd()), kernel.entry()));
  } catch (const std::exception& e) {
    const std::string why = e.what();
    const std::size_t n = std::min(why.size(), sizeof notes.load_error - 1);
    std::memcpy(notes.load_error, why.data(), n);
    ::_exit(kLoadFailed);
  }
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(keep->entry()), &info) != 0) {
    g_code_lo = g_code_hi = 0;
    ::dl_iterate_phdr(code_range, info.dli_fbase);
  }
  close_all_but(-1);
  if (!install_filter() && !g_allow_unfiltered) ::_exit(kSandboxFailed);
  return keep->entry();
}

void allow_unfiltered_children(bool allow) { g_allow_unfiltered = allow; }

void harness_failed(ChildNotes& notes, const std::string& why) {
  const std::size_t n = std::min(why.size(), sizeof notes.load_error - 1);
  std::memcpy(notes.load_error, why.data(), n);
  notes.load_error[n] = '\0';
  ::_exit(kHarnessFailed);
}

// ---- the parent ------------------------------------------------------------

namespace {

[[noreturn]] void child_main(const std::function<int()>& body, ChildNotes& notes, int keep_fd) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Faults are expected (the alignment check provokes them): no core files.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  close_all_but(keep_fd);
  int status = 1;
  try {
    status = body();
  } catch (const std::exception& e) {
    // Never unwind into the parent's frames in the child. What the harness
    // throws (no memory, no mapping, no thread) is a failure of kpack.
    harness_failed(notes, e.what());
  } catch (...) {
    harness_failed(notes, "unknown exception");
  }
  ::_exit(status);
}

// Waits for the child to end (leaving it unreaped, so that its process
// group cannot be reused before it is killed) until the limit; false when
// the time ran out.
bool wait_until(pid_t pid, const TimeLimit& limit) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    siginfo_t info{};
    const int done = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (done == 0 && info.si_pid == pid) break;
    if (done < 0 && errno != EINTR) break;
    const int left = limit.remaining_ms();
    if (left == 0) {
      if (pidfd >= 0) ::close(pidfd);
      return false;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, left);
    } else {
      ::usleep(static_cast<useconds_t>(std::min(left < 0 ? 2 : left, 2)) * 1000);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return true;
}

}  // namespace

ChildEnd run_sandboxed(const std::function<int()>& body, ChildNotes& notes, int keep_fd,
                       const TimeLimit& limit) {
  // Nothing buffered before the fork may come out twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw SystemError(std::string("cannot start a child process: ") + std::strerror(errno));
  if (pid == 0) child_main(body, notes, keep_fd);
  ::setpgid(pid, pid);

  ChildEnd end;
  int status = 0;
  const bool in_time = wait_until(pid, limit);
  ::kill(-pid, SIGKILL);  // the group: whatever the child started, too
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  end.step = notes.last_step();
  end.syscall = notes.syscall;
  end.fault_in_kernel = notes.fault_in_kernel;
  end.page_fault = notes.page_fault;
  if (!in_time) {
    end.how = ChildEnd::How::timed_out;
  } else if (notes.syscall >= 0) {
    end.how = ChildEnd::How::syscall;
  } else if (WIFSIGNALED(status)) {
    end.how = ChildEnd::How::signalled;
    end.status = WTERMSIG(status);
  } else {
    end.status = WEXITSTATUS(status);
    if (end.status == kSandboxFailed) throw SystemError("cannot install the system-call filter");
    if (end.status == kHarnessFailed) {
      throw SystemError("a child process could not go on: " +
                        std::string(notes.load_error, strnlen(notes.load_error, sizeof notes.load_error)));
    }
    if (end.status == kLoadFailed) {
      end.step = std::string(notes.load_error, strnlen(notes.load_error, sizeof notes.load_error));
    }
  }
  return end;
}

}  // namespace kp::checker
