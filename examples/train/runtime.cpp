/*
 * Maps kernel names to a catalog entry and a callable function, then sends every call through one
 * checked path. The three factories differ in where the function comes from: an opened library, a
 * proven library or a reference model. A call looks up its target, checks the buffers against the
 * catalog, runs the function and counts it if the status was 0. Nothing is loaded on demand, so a
 * name has to be given to the factory first.
 */
#include "runtime.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "models/models.h"

namespace kp::train {
namespace {

// Rejects an unknown name while the runtime is being built, so the kernel pointer in a Target is
// never null.
const catalog::Kernel& known(std::string_view name) {
  const catalog::Kernel* k = catalog::find(name);
  if (k == nullptr) throw host::Error("no kernel " + std::string(name) + " in the catalog");
  return *k;
}

}  // namespace

Runtime Runtime::kernels(const std::filesystem::path& dir, std::span<const std::string_view> names) {
  Runtime rt("kernels");
  for (std::string_view name : names) {
    const catalog::Kernel& k = known(name);
    host::Library lib = host::Library::open(dir, k);
    // The entry is read before lib is moved from. A name listed twice keeps its first target, as
    // emplace does not overwrite.
    rt.targets_.emplace(std::string(name), Target{&k, lib.entry()});
    rt.libraries_.push_back(std::move(lib));
  }
  return rt;
}

Runtime Runtime::trusted(const std::filesystem::path& dir, std::span<const std::string_view> names) {
  Runtime rt("trusted kernels");
  for (std::string_view name : names) {
    const catalog::Kernel& k = known(name);
    trust::Library lib = trust::Library::open(dir, k);
    rt.targets_.emplace(std::string(name), Target{&k, lib.entry()});
    rt.trusted_.push_back(std::move(lib));
  }
  return rt;
}

Runtime Runtime::models(std::span<const std::string_view> names) {
  Runtime rt("models");
  for (std::string_view name : names) {
    const catalog::Kernel& k = known(name);
    const kernel_entry model = kp::models::find(name);
    if (model == nullptr) throw host::Error("no reference model for " + std::string(name));
    rt.targets_.emplace(std::string(name), Target{&k, model});
  }
  return rt;
}

const Runtime::Target& Runtime::target(std::string_view name) const {
  auto it = targets_.find(name);
  if (it == targets_.end()) {
    throw host::Error("kernel " + std::string(name) + " was not loaded into this runtime");
  }
  return it->second;
}

void Runtime::call(std::string_view name, std::span<const void* const> slots) {
  const Target& t = target(name);
  const catalog::Kernel& k = *t.kernel;
  if (slots.size() != k.arity()) {
    throw host::Error(std::string(name) + " takes " + std::to_string(k.arity()) + " buffers, got " +
                      std::to_string(slots.size()));
  }
  // [context, slot 1, ..., slot N]; the context slot is never read.
  std::vector<void*> args{nullptr};
  // Inputs and outputs both arrive as const pointers, and the entry takes plain void*. Buffers for
  // output slots must therefore be writable, whatever the span's type says.
  for (const void* s : slots) args.push_back(const_cast<void*>(s));

  for (std::size_t i = 1; i <= k.arity(); ++i) {
    const auto at = reinterpret_cast<std::uintptr_t>(args[i]);
    if (at == 0) throw host::Error(std::string(name) + ": slot " + std::to_string(i) + " is null");
    if (k.slot(i).aligned && at % 16 != 0) {
      throw host::Error(std::string(name) + ": slot " + std::to_string(i) + " (" +
                        std::string(k.slot(i).name) + ") is not 16-byte aligned");
    }
    // Comparing with the earlier slots only covers each pair once. Two inputs sharing a buffer are
    // refused too, so callers copy a value that has to fill two slots.
    for (std::size_t j = 1; j < i; ++j) {
      const auto other = reinterpret_cast<std::uintptr_t>(args[j]);
      // Half-open ranges: with two 128-byte buffers, starts 64 bytes apart overlap (64 < 128 and 0
      // < 192), while starts 128 bytes apart only touch (128 < 128 is false) and pass.
      if (at < other + k.slot(j).bytes() && other < at + k.slot(i).bytes()) {
        throw host::Error(std::string(name) + ": slots " + std::to_string(j) + " and " + std::to_string(i) +
                          " overlap");
      }
    }
  }

  if (const kernel_status status = t.entry(args.data()); status != 0) {
    throw host::Error(std::string(name) + " returned " + std::to_string(status));
  }
  // Reached only on status 0. The first success creates the entry, so a kernel that was loaded but
  // never called is absent from calls().
  ++calls_[std::string(name)];
}

}  // namespace kp::train
