/*
 * Maps the memory of a kernel's slots and passes it to an entry. A Frame makes one Buffer per slot
 * in catalog order; get, set and the copies then work on those bytes, and call hands their
 * addresses over. Elements travel as 32-bit patterns, so NaN payloads and signed zeros survive.
 */
#include "frame.h"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

namespace kp::host {

namespace {
std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }
std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }
}  // namespace

// Reserves the whole range without access, then opens only the middle. With 4096-byte pages, 160
// bytes flush to the end give a body of 4096 and a map of 12288; data starts at 8032 and the rear
// guard at 8192. Flush to the end, the start is 16-byte aligned only when the size is a multiple
// of 16.
Buffer::Buffer(std::size_t bytes, Placement placement) : size_(bytes) {
  const std::size_t page = page_size();
  const std::size_t offset = placement.flush == Placement::Flush::start ? placement.offset : 0;
  const std::size_t body = round_up(bytes + offset, page);
  map_size_ = body + 2 * page;
  void* map = ::mmap(nullptr, map_size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) throw Error("mmap failed");
  map_ = static_cast<std::byte*>(map);
  // The destructor doesn't run when a constructor throws, so the failure path must unmap here.
  if (body > 0 && ::mprotect(map_ + page, body, PROT_READ | PROT_WRITE) != 0) {
    ::munmap(map_, map_size_);
    throw Error("mprotect failed");
  }
  data_ = placement.flush == Placement::Flush::start ? map_ + page + offset : map_ + page + body - bytes;
}

// The mapping stays where it is, so addresses already taken from data() remain valid.
Buffer::Buffer(Buffer&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)),
      map_size_(std::exchange(other.map_size_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    if (map_ != nullptr) ::munmap(map_, map_size_);
    map_ = std::exchange(other.map_, nullptr);
    map_size_ = std::exchange(other.map_size_, 0);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Buffer::~Buffer() {
  if (map_ != nullptr) ::munmap(map_, map_size_);
}

// Works on whole pages, so the slack around the bytes changes access too.
void Buffer::protect_readonly(bool readonly) {
  const std::size_t page = page_size();
  const std::size_t body = map_size_ - 2 * page;
  if (body == 0) return;
  if (::mprotect(map_ + page, body, readonly ? PROT_READ : PROT_READ | PROT_WRITE) != 0) {
    throw Error("mprotect failed");
  }
}

// Keeps a pointer to the kernel, which must outlive the frame.
Frame::Frame(const catalog::Kernel& kernel, Placement placement, std::size_t extra) : kernel_(&kernel) {
  buffers_.reserve(kernel.arity());
  for (const catalog::Slot& slot : kernel.slots) {
    buffers_.emplace_back(slot.bytes() + extra, placement);
  }
}

std::span<std::uint32_t> Frame::words(std::size_t slot) const {
  return {reinterpret_cast<std::uint32_t*>(data(slot)), kernel_->slot(slot).count};
}

std::span<std::uint8_t> Frame::bytes(std::size_t slot) const {
  return {reinterpret_cast<std::uint8_t*>(data(slot)), kernel_->slot(slot).bytes()};
}

std::uint32_t Frame::get(std::size_t slot, std::size_t i) const {
  if (kernel_->slot(slot).type == catalog::Type::boolean) return bytes(slot)[i];
  std::uint32_t bits;
  std::memcpy(&bits, data(slot) + 4 * i, 4);
  return bits;
}

// A bool slot keeps only the low eight bits: 256 is stored as 0.
void Frame::set(std::size_t slot, std::size_t i, std::uint32_t bits) {
  if (kernel_->slot(slot).type == catalog::Type::boolean) {
    bytes(slot)[i] = static_cast<std::uint8_t>(bits);
  } else {
    std::memcpy(data(slot) + 4 * i, &bits, 4);
  }
}

void Frame::fill(std::size_t slot, std::uint32_t bits) {
  for (std::size_t i = 0; i < kernel_->slot(slot).count; ++i) set(slot, i, bits);
}

// Output-only slots keep what they held.
void Frame::copy_inputs_from(const Frame& other) {
  for (std::size_t k = 1; k <= kernel_->arity(); ++k) {
    if (kernel_->slot(k).read()) std::memcpy(data(k), other.data(k), kernel_->slot(k).bytes());
  }
}

void Frame::copy_all_from(const Frame& other) {
  for (std::size_t k = 1; k <= kernel_->arity(); ++k) {
    std::memcpy(data(k), other.data(k), kernel_->slot(k).bytes());
  }
}

std::vector<void*> Frame::args(void* context) const {
  std::vector<void*> a{context};
  for (const Buffer& b : buffers_) a.push_back(b.data());
  return a;
}

kernel_status Frame::call(kernel_entry entry, void* context) const {
  const std::vector<void*> a = args(context);
  return entry(a.data());
}

}  // namespace kp::host
