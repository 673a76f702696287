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
  elf,           // exports, SONAME/RUNPATH, NEEDED, imports and their versions,
                 // writable data outside RELRO, BIND_NOW, init code, stack, TEXTREL
  instructions,  // base x86-64, SSE and SSE2 only, legacy encodings; no x87, MMX,
                 // MXCSR access, system calls or traps
  calling,       // context slot (unmapped, or the slot itself unreadable), an
                 // exact read-only argument array at a guard page, buffers at
                 // either guard, read-only inputs, prefilled outputs, bytes past
                 // the count, status 0 on special inputs
  environment,   // rounding mode, FTZ/DAZ, x87 control and raised flags survive a call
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
