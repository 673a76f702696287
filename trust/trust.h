// Loading only proven kernels: a host that wants the guarantee that the
// code it calls is its kernel's definition opens each library through this
// instead of the plain loader (kernelpack/library.h). The library's file
// is opened once, the way kpack opens it (one look at the name without
// following a last symbolic link, only a regular file read, the loader
// view's caps and rules); those bytes are proven against the kernel's
// definition by kpack prove's prover, and exactly those bytes are loaded,
// from a sealed memory file that nobody can change. A library that is not
// proven is not loaded: the refusal gives prove's reason. It costs
// milliseconds per library, once, at start-up.
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "kernelpack/trust.h needs C++20 (-std=c++20)"
#endif

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "host/library.h"

namespace kp::trust {

// A library refused: not read, not a kernel library, or not proven. what()
// is one line of printable text: "<file>: <verdict>: <reason>".
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One proven kernel library, loaded from its sealed bytes; unloaded when
// destroyed. The sealed memory file stays open while the library is
// loaded, so that no other library is ever loaded under its name.
class Library {
 public:
  // Opens dir/<kernel>.so, proves it and loads the proven bytes. Throws
  // Refused, or host::Error when the proven bytes cannot be loaded.
  static Library open(const std::filesystem::path& dir, const catalog::Kernel& kernel);
  // The same for a library file of `kernel` under any name.
  static Library open_file(const std::filesystem::path& file, const catalog::Kernel& kernel);

  Library(Library&& other) noexcept;
  Library& operator=(Library&& other) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library();

  kernel_entry entry() const { return loaded_->entry(); }
  // As host::Library::call: the slots named by a struct of kernelpack/slots.h.
  template <class Args>
  kernel_status call(const Args& a) const {
    return loaded_->call(a);
  }

 private:
  // What else the bytes read must pass before they are loaded, after their
  // proof (verified.h): throws Refused.
  using Check = std::function<void(std::span<const std::uint8_t> bytes, const std::string& name)>;
  static Library open_checked(const std::filesystem::path& file, const catalog::Kernel& kernel,
                              const Check& also);
  friend struct Verifier;
  Library(int sealed, host::Library loaded) : sealed_(sealed), loaded_(std::move(loaded)) {}
  void release() noexcept;
  int sealed_ = -1;
  std::optional<host::Library> loaded_;
};

}  // namespace kp::trust
