/*
 * Forks a child whose result travels as raw bytes through a pipe, while its fate travels
 * separately as a wait status. The parent collects the bytes to end of file, then reaps the child,
 * and the status can later be turned into words.
 */
#include "child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/host.h"

namespace kp::checker {

ChildEnd run_child(const std::function<void(int fd)>& body, unsigned timeout_seconds) {
  int fds[2];
  if (::pipe(fds) != 0) throw host::Error("pipe failed");
  // Nothing buffered before the fork may come out twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw host::Error("fork failed");
  }
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(timeout_seconds);
    try {
      body(fds[1]);
    } catch (...) {
      // Never unwind into the parent's frames in the child.
      ::_exit(1);
    }
    // _exit skips the stdio flush, so text the body printed would be lost without this.
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildEnd end;
  char buf[65536];
  for (;;) {
    // Drain before waitpid: a child blocked on a full pipe would never exit. End of file comes
    // only once the write ends are closed, the parent's own copy included.
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    end.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  while (::waitpid(pid, &end.status, 0) < 0 && errno == EINTR) {
  }
  return end;
}

void write_all(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

std::string describe_status(int status, unsigned timeout_seconds) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    // With a limit of 0 no alarm was set here, so SIGALRM then counts as a crash.
    if (sig == SIGALRM && timeout_seconds != 0) {
      return "took longer than " + std::to_string(timeout_seconds) + " s";
    }
    return std::string("crashed with ") + ::strsignal(sig) + " (signal " + std::to_string(sig) + ")";
  }
  return "ended with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace kp::checker
