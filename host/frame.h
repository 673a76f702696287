// The buffers of a call: memory for each slot of a kernel between guard
// pages, and the argument array that points at them. Nothing here loads a
// library: the case tables, the models' runs and the checker's comparisons
// use frames without the loader (host/library.h).
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error \
    "kernelpack/frame.h needs C++20 (-std=c++20); a host in C or older C++ uses kernelpack/contract.h and kernelpack/slots.h"
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "kernelpack/contract.h"

namespace kp::host {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Where a buffer sits in its mapping. Every buffer is mmap'd between two
// PROT_NONE pages; `flush` says which one its bytes touch.
struct Placement {
  enum class Flush { start, end };
  Flush flush = Flush::start;
  // With Flush::start, bytes from the page start (e.g. 4 for a misaligned
  // buffer). With Flush::end, ignored: the last byte touches the guard.
  std::size_t offset = 0;
};

// Memory for one slot, guarded on both sides.
class Buffer {
 public:
  explicit Buffer(std::size_t bytes, Placement placement = {});
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Read-only (true) or read-write (false) for the pages that hold the bytes.
  void protect_readonly(bool readonly);

  template <class T>
  std::span<T> as() const {
    return {reinterpret_cast<T*>(data_), size_ / sizeof(T)};
  }

 private:
  std::byte* map_ = nullptr;
  std::size_t map_size_ = 0;
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

// One buffer per slot of a kernel, each of exactly the slot's bytes (plus
// `extra` bytes past the end), and the argument array that points at them.
class Frame {
 public:
  explicit Frame(const catalog::Kernel& kernel, Placement placement = {}, std::size_t extra = 0);

  const catalog::Kernel& kernel() const { return *kernel_; }
  Buffer& buffer(std::size_t slot) { return buffers_.at(slot - 1); }
  const Buffer& buffer(std::size_t slot) const { return buffers_.at(slot - 1); }
  std::byte* data(std::size_t slot) const { return buffers_.at(slot - 1).data(); }

  // The slot's elements as 32-bit words (float32, int32 and 4-byte slots).
  std::span<std::uint32_t> words(std::size_t slot) const;
  // The slot's bytes, exactly its element count (bool slots).
  std::span<std::uint8_t> bytes(std::size_t slot) const;

  // Element i of a slot as a bit pattern (a bool slot gives its byte).
  std::uint32_t get(std::size_t slot, std::size_t i) const;
  void set(std::size_t slot, std::size_t i, std::uint32_t bits);
  void fill(std::size_t slot, std::uint32_t bits);

  // Copies the contents of every slot that is read (inputs, in-place) or of
  // every slot, from a frame of the same kernel.
  void copy_inputs_from(const Frame& other);
  void copy_all_from(const Frame& other);

  // [context, slot 1, ..., slot N]
  std::vector<void*> args(void* context = nullptr) const;
  kernel_status call(kernel_entry entry, void* context = nullptr) const;

 private:
  const catalog::Kernel* kernel_;
  std::vector<Buffer> buffers_;
};

}  // namespace kp::host
