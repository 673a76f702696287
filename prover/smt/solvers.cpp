#include "solvers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <sstream>

namespace kp::prover::smt {
namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// One line per query: the answer's letter, milliseconds, then the model's
// values (refuted) or the reason (unknown).
std::string line(const Result& r) {
  char head[64];
  std::snprintf(head, sizeof head, "%c %.3f", "cru"[static_cast<int>(r.answer)], r.ms);
  std::string out = head;
  if (r.answer == Answer::refuted) {
    for (std::uint64_t v : r.model) out += " " + std::to_string(v);
  } else if (r.answer == Answer::unknown) {
    std::string why = r.why.substr(0, 200);
    for (char& c : why) c = (c < 32 || c > 126) ? ' ' : c;
    out += " " + why;
  }
  return out + "\n";
}

Result parse(const std::string& l) {
  Result r;
  std::istringstream in(l);
  char a = 0;
  in >> a >> r.ms;
  r.answer = a == 'c' ? Answer::confirmed : a == 'r' ? Answer::refuted : Answer::unknown;
  if (r.answer == Answer::refuted) {
    std::uint64_t v;
    while (in >> v) r.model.push_back(v);
  } else if (r.answer == Answer::unknown) {
    std::getline(in >> std::ws, r.why);
  }
  return r;
}

void write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) _exit(3);
    done += static_cast<std::size_t>(n);
  }
}

// Queries one child answers before a fresh one takes the rest: a solver's
// library keeps memory from query to query (cvc5's child reached its 1 GiB
// over momentstep_40's 120 queries of 160 MiB each), so a long batch would
// end at the memory limit where no query of it needs that much.
constexpr std::size_t kPerChild = 8;

[[noreturn]] void child(Solver s, const std::vector<const Query*>& qs, std::size_t from, int fd,
                        const Limits& lim) {
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  // The limit is on what the solver adds to the address space it starts
  // with: a fork maps all that its parent had (under AddressSanitizer,
  // terabytes of reserved shadow), which no query should be charged for.
  rlim_t bytes = static_cast<rlim_t>(lim.megabytes) << 20;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    unsigned long pages = 0;
    if (std::fscanf(f, "%lu", &pages) == 1) bytes += static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE);
    std::fclose(f);
  }
  const rlimit as{bytes, bytes};
  ::setrlimit(RLIMIT_AS, &as);
  for (std::size_t i = from; i < qs.size() && i < from + kPerChild; ++i) {
    Result r;
    const auto start = Clock::now();
    try {
      r = s == Solver::z3 ? run_z3(*qs[i], lim) : run_cvc5(*qs[i], lim);
    } catch (const std::bad_alloc&) {
      r = {Answer::unknown, "solver limit (memory)", {}, 0};
    } catch (const std::exception& e) {
      r = {Answer::unknown, e.what(), {}, 0};
    }
    r.ms = since(start);
    write_all(fd, line(r));
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  write_all(fd, "peak " + std::to_string(ru.ru_maxrss) + "\n");
  _exit(0);
}

// One solver's run over the queries: a child from query `next` on, a new
// one after a child that ran out of its limit or died.
struct Run {
  Solver solver;
  const std::vector<const Query*>* qs;
  Batch batch;
  std::size_t next = 0;
  pid_t pid = -1;
  int fd = -1;
  std::string pending;
  Clock::time_point last;
  bool done = false;
};

void spawn(Run& r, const Limits& lim) {
  const std::vector<const Query*>& qs = *r.qs;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    for (; r.next < qs.size(); ++r.next) r.batch.results[r.next] = {Answer::unknown, "no pipe", {}, 0};
    r.done = true;
    return;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Gone with the process that asked: a solver past its query's time is
    // ended by that process alone, so it must not outlive it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(1);
    ::close(p[0]);
    child(r.solver, qs, r.next, p[1], lim);
  }
  ::close(p[1]);
  r.pid = pid;
  r.fd = p[0];
  r.last = Clock::now();
  if (pid < 0) {
    ::close(r.fd);
    for (; r.next < qs.size(); ++r.next) r.batch.results[r.next] = {Answer::unknown, "no child", {}, 0};
    r.done = true;
  }
}

// After a query out of its limit the rest of the batch (a kernel's other
// elements, much like it) is not asked: each kernel costs at most one
// limit per solver, and a proof cannot rest on it anyway.
void give_up(Run& r, const Limits& lim) {
  const std::vector<const Query*>& qs = *r.qs;
  if (!lim.give_up) return;
  for (; r.next < qs.size(); ++r.next)
    r.batch.results[r.next] = {Answer::unknown, "not asked after a solver limit", {}, 0};
}

// The batch's time is spent: the child is stopped and what it had not
// answered is unknown.
void spent(Run& r) {
  if (r.pid > 0) {
    ::kill(r.pid, SIGKILL);
    ::waitpid(r.pid, nullptr, 0);
    ::close(r.fd);
    r.pid = -1;
  }
  for (; r.next < r.qs->size(); ++r.next)
    r.batch.results[r.next] = {Answer::unknown, "solver limit (the batch's time is spent)", {}, 0};
  r.done = true;
}

// The child is gone (or killed): the query it was on is unknown, and the
// rest go to a new child.
void reap(Run& r, const Limits& lim, const char* why) {
  const std::vector<const Query*>& qs = *r.qs;
  ::kill(r.pid, SIGKILL);
  ::waitpid(r.pid, nullptr, 0);
  ::close(r.fd);
  r.pid = -1;
  if (r.next < qs.size()) {
    r.batch.results[r.next] = {Answer::unknown, why, {}, since(r.last)};
    ++r.next;
  }
  if (std::string(why).rfind("solver limit", 0) == 0) give_up(r, lim);
  if (r.next < qs.size()) {
    spawn(r, lim);
  } else {
    r.done = true;
  }
}

void take(Run& r, const Limits& lim) {
  const std::vector<const Query*>& qs = *r.qs;
  char buf[65536];
  const ssize_t n = ::read(r.fd, buf, sizeof buf);
  if (n <= 0) return reap(r, lim, "the solver stopped (solver limit)");
  r.pending.append(buf, static_cast<std::size_t>(n));
  std::size_t eol;
  while ((eol = r.pending.find('\n')) != std::string::npos) {
    const std::string l = r.pending.substr(0, eol);
    r.pending.erase(0, eol + 1);
    r.last = Clock::now();
    if (l.rfind("peak ", 0) == 0) {
      r.batch.peak_kib = std::max<std::size_t>(r.batch.peak_kib, std::stoull(l.substr(5)));
      ::waitpid(r.pid, nullptr, 0);
      ::close(r.fd);
      r.pid = -1;
      if (r.next < qs.size()) {
        spawn(r, lim);  // the child's share is done, not the batch
      } else {
        r.done = true;
      }
      return;
    }
    if (r.next < qs.size()) r.batch.results[r.next++] = parse(l);
    if (lim.give_up && r.batch.results[r.next - 1].why.rfind("solver limit", 0) == 0 && r.next < qs.size()) {
      ::kill(r.pid, SIGKILL);
      ::waitpid(r.pid, nullptr, 0);
      ::close(r.fd);
      r.pid = -1;
      give_up(r, lim);
      r.done = true;
      return;
    }
  }
}

}  // namespace

const char* name(Solver s) { return s == Solver::z3 ? "z3" : "cvc5"; }
bool built_with(Solver s) { return s == Solver::z3 ? built_with_z3() : built_with_cvc5(); }
std::string version(Solver s) { return s == Solver::z3 ? z3_version() : cvc5_version(); }

const char* to_string(Answer a) {
  switch (a) {
    case Answer::confirmed: return "confirmed";
    case Answer::refuted: return "refuted";
    case Answer::unknown: return "unknown";
    case Answer::not_run: return "not run";
  }
  return "?";
}

std::vector<Batch> check(const std::vector<Solver>& solvers, const std::vector<const Query*>& qs,
                         const Limits& lim) {
  std::vector<Work> work;
  for (Solver s : solvers) work.push_back({s, qs});
  return check(work, lim);
}

std::vector<Batch> check(const std::vector<Work>& work, const Limits& lim) {
  std::vector<Run> runs;
  runs.reserve(work.size());
  for (const Work& w : work) {
    Run r{w.solver, &w.queries, {}, 0, -1, -1, {}, {}, false};
    r.batch.results.resize(w.queries.size());
    runs.push_back(std::move(r));
  }
  for (Run& r : runs) {
    if (!built_with(r.solver) || r.qs->empty()) {
      r.done = true;
    } else {
      spawn(r, lim);
    }
  }
  const auto start = Clock::now();
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Run*> who;
    for (Run& r : runs) {
      if (r.done) continue;
      if (lim.total_ms != 0 && since(start) > lim.total_ms) {
        spent(r);
        continue;
      }
      // A query past its limit (and a margin for the solver to stop itself).
      if (since(r.last) > lim.ms + 2000.0) {
        reap(r, lim, "solver limit");
        if (r.done) continue;
      }
      fds.push_back({r.fd, POLLIN, 0});
      who.push_back(&r);
    }
    if (fds.empty()) break;
    if (::poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0) take(*who[i], lim);
    }
  }
  std::vector<Batch> out;
  for (Run& r : runs) {
    for (const Result& q : r.batch.results) r.batch.ms += q.ms;
    out.push_back(std::move(r.batch));
  }
  return out;
}

}  // namespace kp::prover::smt
