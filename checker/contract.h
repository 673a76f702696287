// The contract checks: what any build of a kernel library must satisfy,
// checked on a folder of libraries (not only this build's).
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "elf/file.h"
#include "elf/loader_view.h"
#include "sandbox.h"

namespace kp::checker {

enum class Check {
  elf,           // exports, SONAME/RUNPATH, NEEDED, imports and their versions,
                 // writable data outside RELRO, BIND_NOW, init code, stack, TEXTREL
  instructions,  // base x86-64, SSE and SSE2 only, legacy encodings; no x87, MMX,
                 // MXCSR access, system calls or traps
  calling,       // context slot (unmapped, or the slot itself unreadable), an
                 // exact read-only argument array at a guard page, buffers at
                 // either guard and in between, prefilled outputs, the same
                 // bits everywhere, status 0 on special inputs, and an
                 // unchosen input of a selecting kernel left unread (every
                 // call of every stage has read-only inputs and checks the
                 // bytes around each buffer)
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

// The largest kernel library read: the loader-view reader's cap.
inline constexpr std::size_t kMaxLibraryBytes = elf::kMaxFileBytes;

// A kernel library, read once and audited before anything of it runs.
struct Audited {
  std::string file;                       // "incf_1.so"
  std::optional<std::string> unreadable;  // "incf_1.so is a FIFO"
  std::vector<std::uint8_t> bytes;        // the file's bytes (when read): what the audits and prove read
  std::vector<Finding> audits;            // elf, instructions (when read)
  SealedLibrary sealed;                   // the audited bytes, when both passed
  // Why nothing of the library may run, or nullopt when it may be loaded.
  std::optional<std::string> refusal() const;
};

// Reads dir/<kernel>.so (a regular file only, at most kMaxLibraryBytes) and
// audits its bytes; an audit still going when `limit` expires refuses the
// library. Throws SystemError only for a failure of this process.
Audited audit_library(const std::filesystem::path& dir, const catalog::Kernel& kernel,
                      const TimeLimit& limit = TimeLimit::none());
// The same for bytes the opener already read (elf::read_library): what it
// refused is the library's refusal, and nothing is read again.
Audited audit_library(elf::LibraryBytes read, const catalog::Kernel& kernel,
                      const TimeLimit& limit = TimeLimit::none());

// The checks of `which`: the audits' findings, and for a library that passed
// them the checks that call it, each in a sandboxed child, all within
// `limit`. A refused library's calling checks fail without running.
std::vector<Finding> run_checks(const Audited& library, const catalog::Kernel& kernel,
                                std::span<const Check> which, const TimeLimit& limit);

// Reads, audits and checks dir/<kernel>.so with a generous time limit.
std::vector<Finding> run_checks(const std::filesystem::path& dir, const catalog::Kernel& kernel,
                                std::span<const Check> which = all_checks());

}  // namespace kp::checker
