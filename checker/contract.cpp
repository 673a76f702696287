/*
 * Judges a kernel library first by its bytes and then by calling it, giving a finding for each
 * requested check. audit_library passes one reading of the file through two static audits and
 * seals the bytes if both pass. run_checks copies those audit results and runs the other checks on
 * the sealed library, which refusal() guards. One TimeLimit spans both stages, so slow audits
 * leave less time for the calls.
 */
#include "contract.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "audits.h"
#include "elf/file.h"

namespace kp::checker {

namespace {
constexpr Check kAll[] = {Check::elf,         Check::instructions, Check::calling,
                          Check::environment, Check::threads,      Check::alignment};
}  // namespace

// The span views a static array, so it stays valid after the return.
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

// An unreadable file has no audits, so its fault is tested first. With several failed audits only
// the first is named. An empty result implies that sealed is set.
std::optional<std::string> Audited::refusal() const {
  if (unreadable) return *unreadable;
  for (const Finding& f : audits) {
    if (!f.passed) return "refused by the " + std::string(to_string(f.check)) + " audit: " + f.detail;
  }
  if (!sealed) return file + " was not audited";
  return std::nullopt;
}

Audited audit_library(const std::filesystem::path& dir, const catalog::Kernel& kernel,
                      const TimeLimit& limit) {
  // The one opening of the file: everything after reads these bytes.
  return audit_library(elf::read_library(dir / kernel.library()), kernel, limit);
}

Audited audit_library(elf::LibraryBytes read, const catalog::Kernel& kernel, const TimeLimit& limit) {
  Audited a;
  a.file = kernel.library();
  if (!read.ok()) {
    a.unreadable = read.fault;
    return a;
  }
  a.bytes = std::move(read.bytes);
  // Both audits run even if the first fails, so each leaves a finding. This order fixes the
  // indexes 0 and 1 used below.
  for (Check check : {Check::elf, Check::instructions}) {
    const detail::Verdict v = check == Check::elf ? detail::audit_elf(a.bytes, kernel)
                                                  : detail::audit_instructions(a.bytes, kernel, &limit);
    a.audits.push_back({check, !v.fault, v.fault ? *v.fault : v.summary});
  }
  // Only the bytes that passed both audits are ever loaded.
  if (a.audits[0].passed && a.audits[1].passed) {
    std::string why;
    a.sealed = SealedLibrary::seal(a.bytes, a.file, &why);
    // A failed seal is thrown, so it never appears as a finding against the library.
    if (!a.sealed) throw SystemError(why);
  }
  return a;
}

namespace {

detail::Verdict run_call_check(const Audited& library, const catalog::Kernel& kernel, Check check,
                               const TimeLimit& limit) {
  using detail::Verdict;
  // Must precede the use of library.sealed below, which is empty for a refused library.
  if (auto refused = library.refusal()) return Verdict::fail("not run: " + *refused);
  if (limit.expired()) return Verdict::fail("not run: " + limit.exceeded() + " before this check");
  const detail::Subject subject{library.sealed, kernel, limit};
  // Each check plans its calls here, has sandboxed children make them, and
  // judges what they leave.
  switch (check) {
    case Check::calling: return detail::check_calling(subject);
    case Check::environment: return detail::check_environment(subject);
    case Check::threads: return detail::check_threads(subject);
    // run_checks answers elf and instructions itself, so of the checks in kAll only alignment
    // arrives here.
    default: return detail::check_alignment(subject);
  }
}

}  // namespace

// Findings follow the order of `which`; a call check listed twice runs twice.
std::vector<Finding> run_checks(const Audited& library, const catalog::Kernel& kernel,
                                std::span<const Check> which, const TimeLimit& limit) {
  std::vector<Finding> findings;
  for (Check check : which) {
    if (check == Check::elf || check == Check::instructions) {
      const Finding* audit = nullptr;
      // Stays null when the file could not be read, since audits is then empty.
      for (const Finding& f : library.audits) audit = f.check == check ? &f : audit;
      if (audit != nullptr) {
        findings.push_back(*audit);
      } else {
        findings.push_back({check, false, library.unreadable.value_or(library.file + " was not read")});
      }
      continue;
    }
    const detail::Verdict v = run_call_check(library, kernel, check, limit);
    findings.push_back({check, !v.fault, v.fault ? *v.fault : v.summary});
  }
  return findings;
}

std::vector<Finding> run_checks(const std::filesystem::path& dir, const catalog::Kernel& kernel,
                                std::span<const Check> which) {
  // Natively each check takes milliseconds; the limit leaves room for an
  // emulated CPU and a loaded machine.
  const TimeLimit limit = TimeLimit::seconds_from_now(300);
  // The 300 seconds cover the audits and all requested checks together, not each one.
  return run_checks(audit_library(dir, kernel), kernel, which, limit);
}

}  // namespace kp::checker
