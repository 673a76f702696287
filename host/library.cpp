#include "library.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <utility>

namespace kp::host {

void Library::check_kernel(std::string_view name) const {
  if (entry_symbol_ != std::string(name) + "_kernel") {
    throw Error(path_.string() + " (" + entry_symbol_ + ") called with the slots of " + std::string(name));
  }
}

Library Library::open(const std::filesystem::path& dir, const catalog::Kernel& kernel) {
  return open(dir / kernel.library(), kernel.entry());
}

Library Library::open(const std::filesystem::path& file, const std::string& entry_symbol) {
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw Error("cannot load " + file.string() + ": " + (why ? why : "unknown error"));
  }
  void* symbol = ::dlsym(handle, entry_symbol.c_str());
  if (symbol == nullptr) {
    ::dlclose(handle);
    throw Error(file.string() + " has no entry " + entry_symbol);
  }
  return Library(handle, reinterpret_cast<kernel_entry>(symbol), file, entry_symbol);
}

Library::Library(Library&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      entry_(std::exchange(other.entry_, nullptr)),
      path_(std::move(other.path_)),
      entry_symbol_(std::move(other.entry_symbol_)) {}

Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    entry_ = std::exchange(other.entry_, nullptr);
    path_ = std::move(other.path_);
    entry_symbol_ = std::move(other.entry_symbol_);
  }
  return *this;
}

Library::~Library() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

namespace {

// The folder of the file this code was loaded from: the host library when
// it is a shared library, else the program it is linked into. Empty when it
// cannot be told.
const char own_marker = 0;
[[maybe_unused]] std::filesystem::path own_folder() {
  std::filesystem::path file;
  Dl_info info;
  link_map* map = nullptr;
  if (::dladdr1(&own_marker, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0 && map != nullptr &&
      map->l_name != nullptr && map->l_name[0] != '\0') {
    file = map->l_name;  // a shared library, as the loader opened it
  } else {
    std::error_code ec;
    file = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
  }
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::weakly_canonical(file, ec);
  return (ec ? file : real).parent_path();
}

}  // namespace

std::filesystem::path default_kernel_dir() {
  if (const char* dir = std::getenv("KERNELPACK_KERNEL_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
#if defined(KERNELPACK_KERNEL_DIR_FROM_LIBRARY)
  // Installed: the kernels' folder relative to the library's.
  const std::filesystem::path folder = own_folder();
  if (folder.empty()) return KERNELPACK_KERNEL_DIR_FROM_LIBRARY;
  return (folder / KERNELPACK_KERNEL_DIR_FROM_LIBRARY).lexically_normal();
#elif defined(KERNELPACK_BUILD_TREE_MARKER)
  // The build tree's: the kernels of the build that holds this program,
  // the nearest folder above it with the build's marker file. No path is
  // compiled in, so that the program's bytes do not depend on where it was
  // built.
  std::error_code ec;
  for (std::filesystem::path dir = own_folder(); !dir.empty(); dir = dir.parent_path()) {
    if (std::filesystem::is_regular_file(dir / KERNELPACK_BUILD_TREE_MARKER, ec)) {
      return dir / "kernels";
    }
    if (dir == dir.root_path()) break;
  }
  return "kernels";
#else
  return "kernels";
#endif
}

}  // namespace kp::host
