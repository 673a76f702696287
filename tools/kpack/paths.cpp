#include "paths.h"

#include <cstdlib>
#include <system_error>

#include "host/host.h"

// Set by the build: KPACK_BUILD_BIN_DIR (where the build tree's kpack is),
// KPACK_SOURCE_GOLDEN, and the installed layout relative to the installed
// kpack, KPACK_PLUGIN_DIR_FROM_BIN and KPACK_GOLDEN_FROM_BIN.

namespace kp::kpack {
namespace {

// The folder of the running kpack, or empty when it cannot be told.
std::filesystem::path own_dir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

bool in_build_tree() {
  const std::filesystem::path dir = own_dir();
  std::error_code ec;
  return dir.empty() || std::filesystem::equivalent(dir, KPACK_BUILD_BIN_DIR, ec);
}

}  // namespace

std::filesystem::path default_plugin_dir() {
  if (const char* dir = std::getenv("KERNELPACK_KERNEL_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  if (in_build_tree()) return host::default_kernel_dir();
  return (own_dir() / KPACK_PLUGIN_DIR_FROM_BIN).lexically_normal();
}

std::filesystem::path default_golden_file() {
  if (in_build_tree()) return KPACK_SOURCE_GOLDEN;
  return (own_dir() / KPACK_GOLDEN_FROM_BIN).lexically_normal();
}

}  // namespace kp::kpack
