#include "contract.h"

#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>

#include "audits.h"
#include "child.h"
#include "host/host.h"

namespace kp::checker {

namespace {
constexpr Check kAll[] = {Check::elf,     Check::instructions, Check::calling,
                          Check::environment, Check::threads,  Check::alignment};
}  // namespace

std::span<const Check> all_checks() { return kAll; }

std::string_view to_string(Check check) {
  switch (check) {
    case Check::elf: return "elf";
    case Check::instructions: return "instructions";
    case Check::calling: return "calling";
    case Check::environment: return "environment";
    case Check::threads: return "threads";
    case Check::alignment: return "alignment";
  }
  return "?";
}

namespace detail {
namespace {

// The child's end of the pipe to its parent, and the kernel's code range.
int g_report_fd = -1;
std::uintptr_t g_code_lo = 0, g_code_hi = 0;

// Records on the pipe: one tag byte, a 4-byte length, the text.
enum Tag : char { kStep = 'S', kPass = 'P', kFail = 'F', kSignal = 'X' };

void send(Tag tag, const char* text, std::uint32_t n) {
  if (g_report_fd < 0) return;
  char head[5] = {tag};
  std::memcpy(head + 1, &n, 4);
  write_all(g_report_fd, head, 5);
  write_all(g_report_fd, text, n);
}

// Async-signal-safe: says which signal, of which kind, and whether the
// faulting instruction is the kernel's, then dies of the same signal.
void on_fault(int sig, siginfo_t* info, void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  const auto ip = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  char text[3] = {static_cast<char>(sig),
                  static_cast<char>(ip >= g_code_lo && ip < g_code_hi ? 'K' : 'O'),
                  static_cast<char>(sig == SIGSEGV && (info->si_code == SEGV_MAPERR ||
                                                       info->si_code == SEGV_ACCERR)
                                        ? 'P'
                                        : 'G')};
  send(kSignal, text, 3);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void catch_faults() {
  struct sigaction sa {};
  sa.sa_sigaction = on_fault;
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP}) ::sigaction(sig, &sa, nullptr);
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

std::string signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGTRAP: return "SIGTRAP";
    case SIGALRM: return "SIGALRM";
    case SIGABRT: return "SIGABRT";
    default: return "signal " + std::to_string(sig);
  }
}

}  // namespace

void step(const std::string& what) { send(kStep, what.data(), static_cast<std::uint32_t>(what.size())); }

kernel_entry load_in_child(const std::filesystem::path& dir, const catalog::Kernel& kernel) {
  static std::unique_ptr<host::Library> keep;
  step("loading " + kernel.library());
  keep = std::make_unique<host::Library>(host::Library::open(dir, kernel));
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(keep->entry()), &info) != 0) {
    g_code_lo = g_code_hi = 0;
    ::dl_iterate_phdr(code_range, info.dli_fbase);
  }
  return keep->entry();
}

std::string ChildResult::describe_end() const {
  std::string s;
  if (timed_out) {
    s = "no result within the time limit (hung or far too slow)";
  } else if (signal != 0) {
    s = "died of " + signal_name(signal);
    if (signal == SIGSEGV) s += page_fault ? " (page fault)" : " (general protection)";
    if (signal_in_kernel) s += " in the kernel";
  } else {
    s = "ended without a result";
  }
  if (!step.empty()) s += " while " + step;
  return s;
}

ChildResult run_in_child(const std::function<Verdict()>& body, unsigned timeout_seconds) {
  const ChildEnd end = run_child(
      [&](int fd) {
        g_report_fd = fd;
        // Faults are expected here (the alignment check provokes them): no core files.
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        catch_faults();
        Verdict v;
        try {
          v = body();
        } catch (const std::exception& e) {
          v = Verdict::fail(e.what());
        }
        if (v.fault) {
          send(kFail, v.fault->data(), static_cast<std::uint32_t>(v.fault->size()));
        } else {
          send(kPass, v.summary.data(), static_cast<std::uint32_t>(v.summary.size()));
        }
      },
      timeout_seconds);
  const std::string& bytes = end.output;
  const int status = end.status;

  ChildResult r;
  for (std::size_t at = 0; at + 5 <= bytes.size();) {
    std::uint32_t n;
    std::memcpy(&n, bytes.data() + at + 1, 4);
    if (at + 5 + n > bytes.size()) break;
    const char tag = bytes[at];
    std::string text = bytes.substr(at + 5, n);
    at += 5 + n;
    switch (tag) {
      case kStep: r.step = std::move(text); break;
      case kPass: r.returned = true; r.summary = std::move(text); break;
      case kFail: r.returned = true; r.fault = std::move(text); break;
      case kSignal:
        if (text.size() == 3) {
          r.signal_in_kernel = text[1] == 'K';
          r.page_fault = text[2] == 'P';
        }
        break;
    }
  }
  if (WIFSIGNALED(status)) {
    r.returned = false;
    r.signal = WTERMSIG(status);
    r.timed_out = r.signal == SIGALRM;
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    r.returned = false;
  }
  return r;
}

}  // namespace detail

std::vector<Finding> run_checks(const std::filesystem::path& dir, const catalog::Kernel& kernel,
                                std::span<const Check> which) {
  using detail::Verdict;
  // Natively each check takes milliseconds; the limit leaves room for an
  // emulated CPU and a loaded machine.
  constexpr unsigned kTimeLimit = 120;
  const std::filesystem::path library = dir / kernel.library();
  std::vector<Finding> findings;
  for (Check check : which) {
    Verdict v;
    if (!std::filesystem::exists(library)) {
      v = Verdict::fail(library.filename().string() + " is not in the folder");
    } else if (check == Check::elf) {
      v = detail::audit_elf(library, kernel);
    } else if (check == Check::instructions) {
      v = detail::audit_instructions(library, kernel);
    } else {
      Verdict (*body)(const std::filesystem::path&, const catalog::Kernel&) =
          check == Check::calling       ? detail::check_calling
          : check == Check::environment ? detail::check_environment
          : check == Check::threads     ? detail::check_threads
                                        : detail::check_alignment;
      const detail::ChildResult r =
          detail::run_in_child([&] { return body(dir, kernel); }, kTimeLimit);
      v = !r.returned ? Verdict::fail(r.describe_end())
          : r.fault   ? Verdict::fail(*r.fault)
                      : Verdict::pass(r.summary);
    }
    findings.push_back({check, !v.fault, v.fault ? *v.fault : v.summary});
  }
  return findings;
}

}  // namespace kp::checker
