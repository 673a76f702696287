// verify(): the kernels of a folder shared out to worker processes, their
// results handed back as records and told in order.
#include "verify.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "checker/report.h"
#include "checker/schedule.h"
#include "checker/values.h"

namespace kp::checker {
namespace {

// What a worker leaves for one kernel: its result as a record (CBOR, which
// keeps every byte of its texts as they are), or this process's own
// failure, and the progress of its stages, in memory shared with the
// parent.
struct ResultSlot {
  std::atomic<int> state{0};  // 0 pending, 1 result, 2 a failure of this process
  std::uint32_t bytes = 0;
  // The stage running (its number + 1, 0 for none yet), its calls judged
  // and its calls in all, 4, 30 and 30 bits.
  std::atomic<std::uint64_t> progress{0};
  char text[kRecordBytes];
};

constexpr std::uint64_t kMask = (1u << 30) - 1;
static_assert(kMaxTrials <= kMask && kStages.size() < 15, "a stage's progress fits its bits");

std::uint64_t pack_progress(Stage s, std::size_t done, std::size_t total) {
  return ((static_cast<std::uint64_t>(s) + 1) << 60) | ((done & kMask) << 30) | (total & kMask);
}

[[noreturn]] void worker_main(const VerifyOptions& o, std::atomic<std::size_t>& next, ResultSlot* slots,
                              pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
  for (std::size_t i; (i = next.fetch_add(1)) < o.kernels.size();) {
    ResultSlot& slot = slots[i];
    std::string text;
    int state = 1;
    try {
      const ProgressFn told = [&slot](std::string_view, Stage s, std::size_t done, std::size_t total) {
        slot.progress.store(pack_progress(s, done, total));
      };
      text = encode_record(verify_kernel(*o.kernels[i], o, told), sizeof slot.text);
    } catch (const std::exception& e) {
      text = excerpt(e.what(), 400);
      state = 2;
    }
    std::memcpy(slot.text, text.data(), text.size());
    slot.bytes = static_cast<std::uint32_t>(text.size());
    slot.state.store(state);
  }
  std::fflush(nullptr);
  ::_exit(0);
}

struct Workers {
  std::vector<pid_t> pids;
  ~Workers() {
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  bool any_alive() const {
    for (pid_t pid : pids) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == 0)
        return true;
    }
    return false;
  }
};

// Waits for kernel i's record, telling its progress as it changes.
KernelResult await(ResultSlot& slot, const catalog::Kernel& k, const Workers& workers,
                   const ProgressFn& progress) {
  std::uint64_t told = 0;
  for (long us = 50; slot.state.load() == 0; us = std::min<long>(2 * us, 2000)) {
    const std::uint64_t now = slot.progress.load();
    if (now != told && (now >> 60) != 0 && progress) {
      progress(k.name, static_cast<Stage>((now >> 60) - 1), (now >> 30) & kMask, now & kMask);
      told = now;
      us = 50;
    }
    const timespec ts{0, us * 1000};
    ::nanosleep(&ts, nullptr);
    if (!workers.any_alive() && slot.state.load() == 0) throw SystemError("a worker process ended early");
  }
  const std::string_view text(slot.text, std::min<std::size_t>(slot.bytes, sizeof slot.text));
  if (slot.state.load() == 2) throw SystemError(std::string(text));
  return decode_record(text);
}

// Verifies every kernel of o.kernels: worker processes, each verifying one
// kernel after another (separate processes, so that their children are
// made without contention), and each kernel's stages a share of the CPUs.
void verify_kernels(const VerifyOptions& o, const VerifyEvents& ev,
                    const std::function<void(KernelResult&&)>& done) {
  const std::size_t cpus = usable_cpus();
  const std::size_t workers =
      std::clamp<std::size_t>(cpus / 2, 1, std::max<std::size_t>(1, o.kernels.size()));
  set_children_per_stage(std::max<std::size_t>(1, (cpus - 1) / workers));
  SharedMemory memory(sizeof(std::atomic<std::size_t>) + 64 + o.kernels.size() * sizeof(ResultSlot));
  auto* next = new (memory.data()) std::atomic<std::size_t>(0);
  auto* slots = reinterpret_cast<ResultSlot*>(memory.data() + 64);
  for (std::size_t i = 0; i < o.kernels.size(); ++i) new (slots + i) ResultSlot;
  Workers running;
  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  for (std::size_t w = 0; w < workers; ++w) {
    const pid_t pid = ::fork();
    if (pid < 0) throw SystemError(std::string("cannot start a worker process: ") + std::strerror(errno));
    if (pid == 0) worker_main(o, *next, slots, parent);
    running.pids.push_back(pid);
  }
  for (std::size_t i = 0; i < o.kernels.size(); ++i) {
    if (ev.begin) ev.begin(*o.kernels[i]);
    done(await(slots[i], *o.kernels[i], running, ev.progress));
  }
}

}  // namespace

Report verify(const VerifyOptions& options, const VerifyEvents& ev) {
  VerifyOptions o = options;
  if (o.kernels.empty()) {
    for (const catalog::Kernel& k : catalog::kernels()) o.kernels.push_back(&k);
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(o.dir, ec)) {
    throw VerifyError(VerifyError::Kind::no_folder, "no kernel folder " + path_excerpt(o.dir.string()));
  }
  if (o.runs(Stage::golden)) {
    try {
      o.golden = read_golden_file(o.golden_file.string());
    } catch (const GoldenError& e) {
      throw VerifyError(VerifyError::Kind::golden, e.what());
    }
  }
  Report rep;
  rep.dir = o.dir;
  rep.golden_file = o.runs(Stage::golden) ? o.golden_file : std::filesystem::path();
  rep.trials = o.trials;
  rep.seed = o.seed;
  rep.random = o.runs(Stage::random);
  rep.golden = o.runs(Stage::golden);
  rep.tests_only = o.tests_only;
  rep.solvers = o.tests_only ? std::vector<prover::smt::Solver>{} : o.solvers;
  verify_kernels(o, ev, [&](KernelResult&& r) {
    rep.missing += !r.present;
    rep.passed += r.present && r.passed();
    rep.failed += r.present && !r.passed();
    if (ev.done) ev.done(r);
    rep.kernels.push_back(std::move(r));
  });
  return rep;
}

}  // namespace kp::checker
