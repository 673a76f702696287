// The ELF audit: the library as the dynamic loader reads it (program
// headers, PT_DYNAMIC to DT_NULL, DT_SYMTAB, the relocation tables), with
// every rule of a kernel library's file. The reading and the rules are the
// loader-view reader's (elf/), which kpack prove uses too.
#include <string>

#include "audits.h"
#include "elf/loader_view.h"

namespace kp::checker::detail {
namespace {

elf::Expect expected_file(const catalog::Kernel& k) {
  elf::Expect e;
  e.entry = k.entry();
  if (k.import != nullptr) {
    e.import = elf::Import{std::string(k.import->library), std::string(k.import->symbol),
                           std::string(k.import->version)};
  }
  return e;
}

}  // namespace

Verdict audit_elf(std::span<const std::uint8_t> bytes, const catalog::Kernel& k) {
  const elf::Opened opened = elf::open_kernel(bytes, expected_file(k));
  if (!opened.kernel) return Verdict::fail(opened.fault);
  const std::string entry = k.entry();
  if (k.import == nullptr) return Verdict::pass("exports only " + entry + "; imports nothing");
  return Verdict::pass("exports only " + entry + "; imports only " + std::string(k.import->symbol) + "@" +
                       std::string(k.import->version) + " from " + std::string(k.import->library));
}

}  // namespace kp::checker::detail
