#include "paths.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include "host/host.h"

// Set by the build: the installed layout relative to the installed kpack,
// KPACK_PLUGIN_DIR_FROM_BIN and KPACK_GOLDEN_FROM_BIN. No path of the build
// is compiled in: the build tree's kpack is told by the file the build
// writes beside it, kpack-build-tree, which names the source folder (whose
// golden file it reads); its kernels are the build's, as the build tree's
// host library finds them. An installed kpack has no such file beside it.

namespace kp::kpack {
namespace {

// The folder of the running kpack, or empty when it cannot be told.
std::filesystem::path own_dir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

// The source folder named by the file beside kpack, or empty when kpack
// does not run from a build tree.
std::filesystem::path build_tree_source() {
  const std::filesystem::path dir = own_dir();
  std::error_code ec;
  if (dir.empty() || !std::filesystem::is_regular_file(dir / "kpack-build-tree", ec)) return {};
  std::ifstream in(dir / "kpack-build-tree");
  std::string source;
  std::getline(in, source);
  return source;
}

}  // namespace

std::filesystem::path default_plugin_dir() {
  if (const char* dir = std::getenv("KERNELPACK_KERNEL_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  if (!build_tree_source().empty()) return host::default_kernel_dir();
  return (own_dir() / KPACK_PLUGIN_DIR_FROM_BIN).lexically_normal();
}

std::filesystem::path default_golden_file() {
  if (const std::filesystem::path source = build_tree_source(); !source.empty()) {
    return source / "golden" / "pack.golden";
  }
  return (own_dir() / KPACK_GOLDEN_FROM_BIN).lexically_normal();
}

}  // namespace kp::kpack
