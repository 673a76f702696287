// The contract checks: what any build of a kernel library must satisfy,
// checked on a folder of libraries (not only this build's).
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"

namespace kp::checker {

enum class Check {
  elf,           // exports, SONAME/RUNPATH, NEEDED, imports, writable data, init code
  instructions,  // base x86-64, SSE and SSE2 only
  calling,       // context slot, exact argument array, guard pages, read-only inputs,
                 // prefilled outputs, extra bytes, status 0 on special inputs
  environment,   // rounding mode, FTZ/DAZ and raised flags survive a call
  threads,       // concurrent calls give the sequential results
  alignment,     // aligned slots fault at 4 mod 16, others work anywhere
};

std::span<const Check> all_checks();
std::string_view to_string(Check check);

struct Finding {
  Check check;
  bool passed;
  std::string detail;  // why it failed (the first fault found), or a short summary
};

// Runs the checks on dir/<kernel>.so. Checks that call the kernel run in a
// child process, so a fault counts as a failed check, not a dead caller.
std::vector<Finding> run_checks(const std::filesystem::path& dir, const catalog::Kernel& kernel,
                                std::span<const Check> which = all_checks());

}  // namespace kp::checker
