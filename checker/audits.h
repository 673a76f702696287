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
#include "sandbox.h"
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

// Static audits of a library's bytes: no process, no loading. Both read
// the file through the loader-view reader (elf/loader_view.h). The
// instruction audit gives up, refusing, once `limit` (when given) expires.
Verdict audit_elf(std::span<const std::uint8_t> bytes, const catalog::Kernel& kernel);
Verdict audit_instructions(std::span<const std::uint8_t> bytes, const catalog::Kernel& kernel,
                           const TimeLimit* limit = nullptr);

// The instruction audit of one stretch of machine code at `address` (named
// `name` in messages): the first instruction with no place in a kernel, or
// nullopt. Counts the instructions into *count when given. Zero bytes at the
// very end that do not make a whole instruction are padding. Refuses once
// `limit` (when given) expires.
std::optional<std::string> audit_code(std::span<const std::uint8_t> bytes, std::uint64_t address,
                                      std::string_view name, std::size_t* count = nullptr,
                                      const TimeLimit* limit = nullptr);

// --- The checks that call a kernel ------------------------------------------

// The library a check calls, and the time the checks have in all.
struct Subject {
  const SealedLibrary& library;
  const catalog::Kernel& kernel;
  const TimeLimit& limit;
};

// The checks that call the kernel. Each runs in the parent: it plans its
// calls, has sandboxed children make them, and judges what they leave in
// shared memory.
Verdict check_calling(const Subject& subject);
Verdict check_environment(const Subject& subject);
Verdict check_threads(const Subject& subject);
Verdict check_alignment(const Subject& subject);

}  // namespace kp::checker::detail
