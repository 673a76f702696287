// Loading a kernel library by name and resolving its entry: the host's
// loader. Tests, tools, benchmarks and examples reach kernels only through
// this (or through the trust component, which loads only proven bytes).
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error \
    "kernelpack/library.h needs C++20 (-std=c++20); a host in C or older C++ uses kernelpack/contract.h and kernelpack/slots.h"
#endif

#include <filesystem>
#include <string>
#include <string_view>

#include "catalog/catalog.h"
#include "host/frame.h"
#include "kernelpack/contract.h"
#include "kernelpack/slots.h"

namespace kp::host {

// One loaded kernel library; closed when destroyed.
class Library {
 public:
  // Loads dir/<name>.so and resolves <name>_kernel. Throws Error.
  static Library open(const std::filesystem::path& dir, const catalog::Kernel& kernel);
  static Library open(const std::filesystem::path& file, const std::string& entry_symbol);

  Library(Library&& other) noexcept;
  Library& operator=(Library&& other) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library();

  kernel_entry entry() const { return entry_; }
  const std::filesystem::path& path() const { return path_; }

  // Calls the entry with its slots named by one struct of kernelpack/slots.h,
  // lib.call(kp_dot_40_args{.lhs = l, .rhs = r, .dot = &d}): each buffer goes
  // to its field's slot. Throws Error when the struct is another kernel's.
  template <class Args>
  kernel_status call(const Args& a) const {
    check_kernel(slots::kernel_of<Args>::name);
    return slots::call(entry_, a);
  }

 private:
  Library(void* handle, kernel_entry entry, std::filesystem::path path, std::string entry_symbol)
      : handle_(handle), entry_(entry), path_(std::move(path)), entry_symbol_(std::move(entry_symbol)) {}
  void check_kernel(std::string_view name) const;
  void* handle_ = nullptr;
  kernel_entry entry_ = nullptr;
  std::filesystem::path path_;
  std::string entry_symbol_;
};

// The folder of the kernels: $KERNELPACK_KERNEL_DIR when set, else, for the
// installed (shared) host library, the installed kernels beside it
// (<libdir>/kernelpack/, wherever the tree now is), and for the build
// tree's, that build's kernels (<build>/kernels, found from the program's
// folder upwards by the build's marker file, kernelpack-build-tree).
std::filesystem::path default_kernel_dir();

}  // namespace kp::host
