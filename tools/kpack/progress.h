// Progress on stderr while kernels are verified, on a terminal only: one
// line, rewritten as the work advances (the kernel's number, its stage's
// number among those run, and the count of a stage of many calls), and
// cleared before the kernel's row. Elsewhere (a log, a pipe) nothing, so
// that a log holds the table alone. The table on stdout is flushed before
// each progress line, so that the two never interleave.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "checker/verify.h"

namespace kp::kpack {

class Progress {
 public:
  explicit Progress(const checker::VerifyOptions& o)
      : tty_(::isatty(STDERR_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1), options_(o) {
    for (checker::Stage s : checker::kStages) stages_ += o.runs(s);
  }

  // The kernel's number, from 1.
  std::size_t begin() { return ++at_; }
  void stage(std::string_view kernel, checker::Stage stage, std::size_t done, std::size_t total) {
    if (!tty_) return;
    // The stage's number among those run; a stage left out (the audits
    // read the library whatever is skipped) shows as reading.
    std::size_t number = 0;
    for (checker::Stage s : checker::kStages) {
      number += options_.runs(s);
      if (s == stage) break;
    }
    const bool runs = options_.runs(stage);
    const std::string_view now = runs ? checker::to_string(stage) : "reading";
    char counts[64] = "";
    if (total > 1) std::snprintf(counts, sizeof counts, " %zu/%zu", done, total);
    const std::size_t kernels =
        options_.kernels.empty() ? catalog::kernels().size() : options_.kernels.size();
    std::cout.flush();
    std::fprintf(stderr, "\r\033[K[%2zu/%zu] %.*s: stage %zu/%zu %.*s%s", at_, kernels, int(kernel.size()),
                 kernel.data(), runs ? number : 0, stages_, int(now.size()), now.data(), counts);
    std::fflush(stderr);
  }
  void end() {
    if (!tty_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
  }
  checker::ProgressFn callback() {
    return [this](std::string_view kernel, checker::Stage s, std::size_t done, std::size_t total) {
      stage(kernel, s, done, total);
    };
  }

 private:
  bool tty_;
  const checker::VerifyOptions& options_;
  std::size_t stages_ = 0;
  std::size_t at_ = 0;
};

}  // namespace kp::kpack
