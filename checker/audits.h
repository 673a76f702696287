// The individual contract checks behind run_checks, and the child process
// that the calling ones run in. Internal to the checker.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <string>

#include "catalog/catalog.h"
#include "contract.h"
#include "kernelpack/contract.h"

namespace kp::checker::detail {

// A check's verdict: nullopt when it passed, else the first fault found.
// `summary` is what a passing check says about itself.
struct Verdict {
  std::optional<std::string> fault;
  std::string summary;
  static Verdict pass(std::string summary) { return {std::nullopt, std::move(summary)}; }
  static Verdict fail(std::string why) { return {std::move(why), {}}; }
};

// Static audits of the library file: no process, no loading.
Verdict audit_elf(const std::filesystem::path& library, const catalog::Kernel& kernel);
Verdict audit_instructions(const std::filesystem::path& library, const catalog::Kernel& kernel);

// The instruction audit of one stretch of machine code at `address` (named
// `name` in messages): the first instruction with no place in a kernel, or
// nullopt. Counts the instructions into *count when given.
std::optional<std::string> audit_code(std::span<const std::uint8_t> bytes, std::uint64_t address,
                                      std::string_view name, std::size_t* count = nullptr);

// --- Running a check in a child process ------------------------------------

// What a child says it is doing; a crash is reported with the last step.
void step(const std::string& what);

// Loads the kernel for the rest of the child's life and notes where its code
// lies, so that a fault can be placed inside or outside the kernel.
kernel_entry load_in_child(const std::filesystem::path& dir, const catalog::Kernel& kernel);

struct ChildResult {
  bool returned = false;        // the body returned (did not crash or hang)
  std::optional<std::string> fault;  // the body's verdict, when it returned
  std::string summary;
  int signal = 0;               // the signal that ended the child, if any
  bool signal_in_kernel = false;     // the faulting instruction lies in the kernel
  bool page_fault = false;      // SIGSEGV from an unmapped or protected page
  bool timed_out = false;
  std::string step;             // the last step announced before the end
  std::string describe_end() const;  // "SIGSEGV (general protection) in the kernel during <step>"
};

// Runs `body` in a forked child with a time limit; the body loads the
// kernel itself (load_in_child), so even a crash on load is contained.
ChildResult run_in_child(const std::function<Verdict()>& body, unsigned timeout_seconds);

// The checks that call the kernel. Each runs in the calling process and
// is meant to be wrapped by run_in_child (alignment forks its own).
Verdict check_calling(const std::filesystem::path& dir, const catalog::Kernel& kernel);
Verdict check_environment(const std::filesystem::path& dir, const catalog::Kernel& kernel);
Verdict check_threads(const std::filesystem::path& dir, const catalog::Kernel& kernel);
Verdict check_alignment(const std::filesystem::path& dir, const catalog::Kernel& kernel);

}  // namespace kp::checker::detail
