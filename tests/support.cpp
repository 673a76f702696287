/*
 * Finds catalog kernels by name, loads their libraries on demand and compares a kernel with its
 * reference model. A name passes through kernel() to its catalog entry, library() turns that into
 * a cached library, and entry() takes the function pointer from it. present_kernels() only tests
 * for the files and loads nothing.
 */
#include "support.h"

#include <map>
#include <memory>
#include <mutex>

namespace kp::test {

std::filesystem::path kernel_dir() { return host::default_kernel_dir(); }

const catalog::Kernel& kernel(std::string_view name) {
  const catalog::Kernel* k = catalog::find(name);
  if (k == nullptr) {
    ADD_FAILURE() << "no kernel " << name << " in the catalog";
    // ADD_FAILURE records the failure and carries on, and a reference return has no null to give
    // back, so the process stops here.
    std::abort();
  }
  return *k;
}

const host::Library* library(std::string_view name) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<host::Library>, std::less<>> loaded;
  // Held through the load as well, so two threads asking for one name cannot both open it.
  std::lock_guard lock(mutex);
  if (auto it = loaded.find(name); it != loaded.end()) return it->second.get();
  const catalog::Kernel& k = kernel(name);
  std::unique_ptr<host::Library> lib;
  if (std::filesystem::exists(kernel_dir() / k.library())) {
    lib = std::make_unique<host::Library>(host::Library::open(kernel_dir(), k));
  }
  // An absent library is stored as null too, so a file that appears later in the process is not
  // noticed.
  return loaded.emplace(std::string(name), std::move(lib)).first->second.get();
}

kernel_entry entry(std::string_view name) {
  const host::Library* lib = library(name);
  if (lib == nullptr) {
    ADD_FAILURE() << "kernel library " << name << ".so is not in " << kernel_dir();
    return nullptr;
  }
  return lib->entry();
}

std::vector<std::string> present_kernels() {
  std::vector<std::string> names;
  for (const catalog::Kernel& k : catalog::kernels()) {
    if (std::filesystem::exists(kernel_dir() / k.library())) names.emplace_back(k.name);
  }
  return names;
}

std::string param_name(const testing::TestParamInfo<std::string>& info) { return info.param; }

void expect_matches_model(std::string_view name, const host::Frame& inputs, const std::string& context) {
  const kernel_entry k = entry(name);
  const kernel_entry m = models::find(name);
  // ASSERT leaves only this function; the calling test runs on.
  ASSERT_NE(k, nullptr);
  ASSERT_NE(m, nullptr) << "no model for " << name;
  if (auto miss = checker::differ(k, m, inputs)) {
    ADD_FAILURE() << name << " " << context << ": " << miss->text << "\ninputs:\n"
                  << checker::describe_inputs(inputs);
  }
}

}  // namespace kp::test
