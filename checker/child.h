// Running a piece of work in a forked child with a time limit: the child
// reports to its parent through a pipe, so a crash or a hang in the work
// ends only the child.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace kp::checker {

struct ChildEnd {
  std::string output;  // every byte the child wrote to its pipe
  int status = 0;      // as waitpid gives it
};

// Forks a child that runs body(fd), fd being the write end of a pipe to the
// parent, and then exits with status 0. An alarm of timeout_seconds (0: no
// limit) ends a child that does not finish. Returns once the child has ended.
// Throws host::Error when the pipe or the fork cannot be made.
ChildEnd run_child(const std::function<void(int fd)>& body, unsigned timeout_seconds);

// Writes all n bytes to fd, retrying after signals; gives up silently when
// the reader is gone. Async-signal-safe.
void write_all(int fd, const void* data, std::size_t n);

// How a child ended, from its wait status: "took longer than N s" (its alarm
// went off), "crashed with Segmentation fault (signal 11)", or "ended with
// status N".
std::string describe_status(int status, unsigned timeout_seconds);

}  // namespace kp::checker
