// The runtime of the training example: every kernel call of the loop goes
// through one Runtime, which sends it either to the pack's libraries or to
// the reference models. The loop cannot tell which, so running it through
// both and comparing the bits tests the pack on a real workload.
#pragma once

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "host/host.h"
#include "kernelpack/slots.h"
#include "trust/trust.h"

namespace kp::train {

class Runtime {
 public:
  // Loads dir/<name>.so for each of `names`. Throws host::Error.
  static Runtime kernels(const std::filesystem::path& dir, std::span<const std::string_view> names);
  // The same, each library proven against its definition and loaded from
  // the proven bytes (trust/trust.h). Throws trust::Refused with prove's
  // reason, or host::Error.
  static Runtime trusted(const std::filesystem::path& dir, std::span<const std::string_view> names);
  // Dispatches each of `names` to its reference model. Throws host::Error
  // for a name without a model.
  static Runtime models(std::span<const std::string_view> names);

  // Calls kernel `name` with slots 1..N pointing at `slots` (the kernel
  // writes only through its output and in-place slots). Before the call
  // it checks what the contract asks of the host: N buffers, 16-byte
  // alignment where the catalog says so, and no two buffers overlapping
  // (sizes from the catalog). Throws host::Error on a broken rule or a
  // status other than 0.
  void call(std::string_view name, std::span<const void* const> slots);
  void call(std::string_view name, std::initializer_list<const void*> slots) {
    call(name, std::span<const void* const>(slots.begin(), slots.size()));
  }

  // The same call with the slots named (kernelpack/slots.h): the struct
  // says which kernel, and each buffer goes to the slot of its field.
  template <class Args>
  void call(const Args& a) {
    using Kernel = slots::kernel_of<Args>;
    void* args[Kernel::arity + 1];
    Kernel::fill(a, args);
    call(Kernel::name, std::span<const void* const>(args + 1, Kernel::arity));
  }

  // "kernels", "trusted kernels" or "models".
  std::string_view backend() const { return backend_; }
  // Calls made so far, per kernel name.
  const std::map<std::string, std::size_t, std::less<>>& calls() const { return calls_; }

 private:
  struct Target {
    const catalog::Kernel* kernel;
    kernel_entry entry;
  };
  explicit Runtime(std::string_view backend) : backend_(backend) {}
  const Target& target(std::string_view name) const;

  std::string_view backend_;
  std::vector<host::Library> libraries_;  // kept open while entries are in use
  std::vector<trust::Library> trusted_;   // the same, for proven libraries
  std::map<std::string, Target, std::less<>> targets_;
  std::map<std::string, std::size_t, std::less<>> calls_;
};

}  // namespace kp::train
