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
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <time.h>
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
#include <vector>

#include "host/host.h"

namespace kp::checker {

// ---- time ------------------------------------------------------------------

TimeLimit::TimeLimit(unsigned seconds)
    : seconds_(seconds), end_(std::chrono::steady_clock::now() + std::chrono::seconds(seconds)) {}

bool TimeLimit::expired() const { return remaining_ms() == 0; }

int TimeLimit::remaining_ms() const {
  if (seconds_ == 0) return -1;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1LL << 30));
}

// ---- shared memory ----------------------------------

SharedMemory::SharedMemory(std::size_t bytes) : size_(std::max<std::size_t>(bytes, 1)) {
  void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    throw SystemError("cannot map " + std::to_string(size_) +
                      " bytes of shared memory: " + std::strerror(errno));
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

std::string syscall_name(int number, unsigned audit_arch) {
  if (audit_arch == AUDIT_ARCH_I386) {
    char* name = ::seccomp_syscall_resolve_num_arch(SCMP_ARCH_X86, number);
    std::string s = (name != nullptr ? name : "unknown") + std::string(" (32-bit)");
    std::free(name);
    return s;
  }
  if (number >= 0x40000000) return syscall_name(number - 0x40000000) + " (x32)";
  return syscall_name(number);
}

std::string ChildEnd::describe(const TimeLimit& limit) const {
  std::string s;
  switch (how) {
    case How::timed_out: s = limit.exceeded(); break;
    case How::syscall:
      s = "made a system call (number " + std::to_string(syscall) + ", " +
          syscall_name(syscall, syscall_arch) + ")";
      break;
    case How::signalled:
      if (stack_overflow) {
        s = "used more than " + std::to_string(KERNELPACK_STACK_BYTES) +
            " bytes of stack (a fault in the guard below its stack)";
        break;
      }
      if (above_stack || thread_memory) {
        s = above_stack ? "reached above its caller's frame on the stack (a fault more than a page above its "
                          "return address)"
                        : "used %fs or %gs, its thread's own memory (a fault at the call's bases)";
        break;
      }
      s = "died of " + signal_name(status);
      if (status == SIGSEGV) s += page_fault ? " (page fault)" : " (general protection)";
      if (fault_in_kernel) s += " in the kernel";
      break;
    case How::stopped:
      return "stopped before its calls were done: " + (step.empty() ? "no reason given" : step);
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
    case How::stopped: return "STOPPED";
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

// Where the harness reports its own failure: a page shared with the parent
// that the child unmaps before the library is mapped, so that nothing of the
// library can ever write it.
struct HarnessReport {
  volatile bool failed = false;
  char why[240] = {};
};

ChildNotes* g_notes = nullptr;
HarnessReport* g_harness = nullptr;
bool g_allow_unfiltered = false;
std::uintptr_t g_code_lo = 0, g_code_hi = 0;
std::uintptr_t g_guard_lo = 0, g_guard_hi = 0;
std::uintptr_t g_above_lo = 0, g_above_hi = 0, g_thread_lo = 0, g_thread_hi = 0;

// Waits to be killed, with no system call.
[[noreturn]] void hold() {
  for (;;) asm volatile("pause" ::: "memory");
}

// Ends the child, with no system call: a fault with every signal blocked
// (in a signal handler) or with no stack to handle it on is fatal. A
// sanitized harness has an alternate signal stack, so it holds instead.
volatile bool g_dying = false;
[[noreturn]] void die() {
  if (kSanitizedHarness) hold();
  // The handlers have a stack of their own: the one fault they see after
  // this is this one, and they end the child at once.
  g_dying = true;
  asm volatile("xorl %%esp, %%esp\n\tud2" ::: "memory");
  hold();
}

// Async-signal-safe and without a system call: notes the fault and ends
// the child, never returning into code that faulted (nothing may swallow a
// fault).
void on_fault(int sig, siginfo_t* info, void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  const auto ip = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  if (g_notes != nullptr && !g_dying) {
    g_notes->fault_in_kernel = ip >= g_code_lo && ip < g_code_hi;
    g_notes->page_fault = sig == SIGSEGV && (info->si_code == SEGV_MAPERR || info->si_code == SEGV_ACCERR);
    const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
    g_notes->stack_overflow = g_notes->page_fault && addr >= g_guard_lo && addr < g_guard_hi;
    g_notes->above_stack = g_notes->page_fault && addr >= g_above_lo && addr < g_above_hi;
    g_notes->thread_memory = g_notes->page_fault && addr >= g_thread_lo && addr < g_thread_hi;
    g_notes->fault_signal = sig;
    g_notes->ended = true;
  }
  die();
}

// A system call the filter refused: note its number and end the child.
void on_trapped_syscall(int, siginfo_t* info, void*) {
  if (g_notes != nullptr) {
    g_notes->syscall_arch = info->si_arch;
    g_notes->syscall = info->si_syscall;
    g_notes->ended = true;
  }
  die();
}

void catch_faults() {
  // A call that ran off its stack faults with rsp in the guard: the
  // handlers have a stack of their own.
  static std::byte alternate[64 * 1024];
  const stack_t ss{alternate, 0, sizeof alternate};
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = on_fault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigfillset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP}) ::sigaction(sig, &sa, nullptr);
  struct sigaction sys {};
  sys.sa_sigaction = on_trapped_syscall;
  sys.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigfillset(&sys.sa_mask);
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

// The first filter, for mapping the sealed library: what the dynamic loader
// needs to read a file and map its segments, never a mapping both writable
// and executable, and the installation of the second filter. Files open
// read-only; nothing is written, started, signalled or sent. Whatever code
// of the library runs at load (the audits refuse any they see) runs under
// this. A thread of the child made before it has it too.
scmp_filter_ctx load_filter() {
  scmp_filter_ctx ctx = ::seccomp_init(SCMP_ACT_TRAP);
  if (ctx == nullptr) return nullptr;
  bool ok = true;
  auto allow = [&](int nr, std::initializer_list<scmp_arg_cmp> args = {}) {
    ok = ok && ::seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, nr, static_cast<unsigned>(args.size()),
                                        args.begin()) == 0;
  };
  for (int nr : {SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(close), SCMP_SYS(fstat), SCMP_SYS(newfstatat),
                 SCMP_SYS(lseek), SCMP_SYS(munmap), SCMP_SYS(brk), SCMP_SYS(futex), SCMP_SYS(getpid),
                 SCMP_SYS(gettid)}) {
    allow(nr);
  }
  constexpr scmp_datum_t kWritingOpen = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_TMPFILE;
  allow(SCMP_SYS(openat), {SCMP_A2(SCMP_CMP_MASKED_EQ, kWritingOpen, 0)});
  allow(SCMP_SYS(mmap), {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)});
  allow(SCMP_SYS(mmap), {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_WRITE, 0)});
  allow(SCMP_SYS(mprotect), {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_WRITE | PROT_EXEC, 0)});
  allow(SCMP_SYS(prctl), {SCMP_A0(SCMP_CMP_EQ, PR_SET_NO_NEW_PRIVS, 0)});
  allow(SCMP_SYS(seccomp), {SCMP_A0(SCMP_CMP_EQ, SECCOMP_SET_MODE_FILTER, 0)});
  // A harness built with AddressSanitizer (the debug preset) carries its
  // runtime into the child: alternate signal stacks and its own mappings.
  if (kSanitizedHarness) {
    for (int nr : {SCMP_SYS(sigaltstack), SCMP_SYS(madvise), SCMP_SYS(rt_sigprocmask), SCMP_SYS(sched_yield),
                   SCMP_SYS(exit_group)}) {
      allow(nr);
    }
  }
  ok = ok && ::seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1) == 0;
  // A 32-bit call (int $0x80) traps too, so that it is named, not killed.
  ok = ok && ::seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_TRAP) == 0;
  if (!ok) {
    ::seccomp_release(ctx);
    return nullptr;
  }
  return ctx;
}

// The second filter, for calling: every system call traps, whoever makes it
// (the kernel or the harness) and whatever its architecture. A sanitized
// harness keeps the few its runtime makes.
constexpr std::uint32_t kSanitizerCalls[] = {
    SYS_mmap,        SYS_munmap, SYS_madvise,    SYS_sigaltstack, SYS_rt_sigprocmask,
    SYS_sched_yield, SYS_futex,  SYS_exit_group, SYS_getpid,      SYS_gettid};

bool install_call_filter() {
  std::vector<sock_filter> code;
  if (kSanitizedHarness) {
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (std::uint32_t nr : kSanitizerCalls) {
      code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
      code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
  const sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) == 0;
}

void close_all_but(int keep) {
  if (keep > 0) ::syscall(SYS_close_range, 0u, static_cast<unsigned>(keep - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
}

void copy_text(char* to, std::size_t size, const std::string& text) {
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(to, text.data(), n);
  to[n] = '\0';
}

// After the library is mapped: stops the child as the library's failure.
[[noreturn]] void stop_after_load(ChildNotes& notes, const std::string& why, bool load_failed) {
  copy_text(notes.load_error, sizeof notes.load_error, why);
  notes.load_failed = load_failed;
  notes.ended = true;
  die();
}

}  // namespace

kernel_entry load_sandboxed(const SealedLibrary& library, const catalog::Kernel& kernel, ChildNotes& notes,
                            const std::function<void()>& before_calls) {
  g_notes = &notes;
  catch_faults();
  static std::unique_ptr<host::Library> keep;
  const std::string path = library.path();
  close_all_but(library.fd());
  scmp_filter_ctx first = load_filter();
  const bool filtered = first != nullptr && ::seccomp_load(first) == 0;
  if (first != nullptr) ::seccomp_release(first);
  if (!filtered && !g_allow_unfiltered) harness_failed(notes, "cannot install the system-call filter");
  // From here on nothing the harness reports is kpack's own failure.
  if (g_harness != nullptr) ::munmap(g_harness, sizeof(HarnessReport));
  g_harness = nullptr;
  try {
    keep = std::make_unique<host::Library>(host::Library::open(path, kernel.entry()));
  } catch (const std::exception& e) {
    stop_after_load(notes, e.what(), true);
  }
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(keep->entry()), &info) != 0) {
    g_code_lo = g_code_hi = 0;
    ::dl_iterate_phdr(code_range, info.dli_fbase);
  }
  ::close(library.fd());
  if (before_calls) before_calls();
  if (filtered && !install_call_filter()) {
    stop_after_load(notes, "the system-call filter for calls could not be installed after loading", false);
  }
  return keep->entry();
}

void set_stack_guard(const void* low, const void* high) {
  g_guard_lo = reinterpret_cast<std::uintptr_t>(low);
  g_guard_hi = reinterpret_cast<std::uintptr_t>(high);
}

void set_call_guards(const void* above_lo, const void* above_hi, const void* thread_lo,
                     const void* thread_hi) {
  g_above_lo = reinterpret_cast<std::uintptr_t>(above_lo);
  g_above_hi = reinterpret_cast<std::uintptr_t>(above_hi);
  g_thread_lo = reinterpret_cast<std::uintptr_t>(thread_lo);
  g_thread_hi = reinterpret_cast<std::uintptr_t>(thread_hi);
}

void finish(ChildNotes& notes) {
  notes.finished = true;
  die();
}

void allow_unfiltered_children(bool allow) { g_allow_unfiltered = allow; }

void harness_failed(ChildNotes& notes, const std::string& why) {
  if (g_harness == nullptr) stop_after_load(notes, why, false);
  copy_text(g_harness->why, sizeof g_harness->why, why);
  g_harness->failed = true;
  ::_exit(1);
}

// ---- the parent ------------------------------------------------------------

namespace {

// The child's own caps: no core files (faults are expected), CPU time to the limit, and an address space of
// what it inherits plus room for its buffers.
void cap_resources(const TimeLimit& limit) {
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  if (limit.seconds() != 0) {
    const rlim_t cpu = static_cast<rlim_t>(limit.remaining_ms() / 1000 + 2);
    const rlimit c{cpu, cpu + 1};
    ::setrlimit(RLIMIT_CPU, &c);
  }
  if (!kSanitizedHarness) {
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    if (pages > 0) {
      const rlim_t bytes =
          static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{512} << 20);
      const rlimit as{bytes, bytes};
      ::setrlimit(RLIMIT_AS, &as);
    }
  }
}

[[noreturn]] void child_main(const std::function<int()>& body, ChildNotes& notes, int keep_fd,
                             HarnessReport* harness, const TimeLimit& limit, pid_t parent) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);  // the parent went before the line above
  g_harness = harness;
  g_notes = &notes;
  close_all_but(keep_fd);
  cap_resources(limit);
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

}  // namespace

Child::Child(const std::function<int()>& body, ChildNotes& notes, int keep_fd, const TimeLimit& limit)
    : notes_(notes), limit_(limit), harness_(sizeof(HarnessReport)) {
  auto* harness = new (harness_.data()) HarnessReport;
  // Nothing buffered before the fork may come out twice.
  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw SystemError(std::string("cannot start a child process: ") + std::strerror(errno));
  if (pid_ == 0) child_main(body, notes, keep_fd, harness, limit, parent);
  ::setpgid(pid_, pid_);
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool Child::poll() {
  if (end_) return true;
  bool in_time = true, died = false;
  siginfo_t info{};
  if (!notes_.finished && !notes_.ended) {
    const int done = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    died = done == 0 && info.si_pid == pid_;
    if (!died && limit_.remaining_ms() != 0) return false;
    in_time = died || notes_.finished || notes_.ended;
  }
  conclude(in_time, died, info);
  return true;
}

ChildEnd Child::wait() {
  // Until the child says it is done or stopped, or dies (left unreaped, so
  // that its process group cannot be reused before it is killed), or the
  // time is up. Short waits first: most children take milliseconds.
  long wait_us = 20;
  while (!poll()) {
    const int left = limit_.remaining_ms();
    long us = wait_us;
    if (left > 0) us = std::min<long>(us, 1000L * left);
    const timespec ts{us / 1000000, (us % 1000000) * 1000};
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::ppoll(&p, 1, &ts, nullptr);
    } else {
      ::nanosleep(&ts, nullptr);
    }
    wait_us = std::min<long>(wait_us * 2, 1000);
  }
  if (!harness_failure_.empty()) throw SystemError("a child process could not go on: " + harness_failure_);
  return *end_;
}

void Child::conclude(bool in_time, bool died, const siginfo_t& info) {
  ::kill(-pid_, SIGKILL);  // the group: whatever the child started, too
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  const auto* harness = reinterpret_cast<const HarnessReport*>(harness_.data());
  if (harness->failed) {
    harness_failure_ = std::string(harness->why, strnlen(harness->why, sizeof harness->why));
  }
  ChildEnd end;
  end.step = notes_.last_step();
  end.syscall = notes_.syscall;
  end.syscall_arch = notes_.syscall_arch;
  end.fault_in_kernel = notes_.fault_in_kernel;
  end.page_fault = notes_.page_fault;
  end.stack_overflow = notes_.stack_overflow;
  end.above_stack = notes_.above_stack;
  end.thread_memory = notes_.thread_memory;
  const std::string load_error(notes_.load_error, strnlen(notes_.load_error, sizeof notes_.load_error));
  if (!in_time) {
    end.how = ChildEnd::How::timed_out;
  } else if (notes_.syscall >= 0) {
    end.how = ChildEnd::How::syscall;
  } else if (notes_.fault_signal != 0) {
    end.how = ChildEnd::How::signalled;
    end.status = notes_.fault_signal;
  } else if (notes_.load_failed) {
    end.status = kLoadFailed;
    end.step = load_error;
  } else if (notes_.finished) {
    end.status = 0;
  } else if (notes_.ended) {
    end.how = ChildEnd::How::stopped;
    end.step = load_error;
  } else if (died && (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)) {
    end.how = ChildEnd::How::signalled;
    end.status = info.si_status;
  } else if (died) {
    end.status = info.si_status;
  } else {
    end.how = ChildEnd::How::signalled;
    end.status = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  }
  end_ = end;
}

ChildEnd run_sandboxed(const std::function<int()>& body, ChildNotes& notes, int keep_fd,
                       const TimeLimit& limit) {
  return Child(body, notes, keep_fd, limit).wait();
}

}  // namespace kp::checker
