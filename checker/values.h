// `kpack call`'s input language: SLOT=VALUES assignments that fill a
// kernel's input slots, parsed completely before anything is loaded.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "host/host.h"

namespace kp::checker {

struct ValueError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// At most `max` bytes of `text` for a message, the full length said when it
// was cut. The bytes are kept as they are: whatever prints a message shows
// it through text::printable (text/text.h), which escapes them.
std::string excerpt(std::string_view text, std::size_t max = 48);
// "1 kernel", "2 kernels": a count for a message.
std::string count(std::size_t n, std::string_view noun);
// A path for a message: at most 160 bytes, and '' when it is empty.
std::string path_excerpt(std::string_view path);

// One element of a slot of the given type, as bits:
//   float32 (and 4-byte words): a decimal ("1.5", "-2e-3", "-0"), "inf",
//     "-inf", "nan", "nan:PAYLOAD", "snan:PAYLOAD" (either with a leading
//     "-"), or a bit pattern "0x3FC00000";
//   int32: a decimal integer or a bit pattern "0xFFFFFFFF";
//   bool: "0", "1", "true", "false" or a byte "0x00".."0xFF".
// PAYLOAD is the NaN's 22 low mantissa bits, decimal or 0x hex.
std::uint32_t parse_value(std::string_view text, catalog::Type type);

// What one SLOT=VALUES assignment does to a slot.
struct Assignment {
  enum class Kind { list, fill, random };
  std::size_t slot = 0;  // 1..N; 0 for every read slot ("all=...")
  Kind kind = Kind::list;
  std::vector<std::uint32_t> values;  // list: elements from index 0; fill: one value
  std::uint64_t seed = 0;             // random
};

// Parses SLOT=VALUES, where SLOT is a slot name, a slot number or "all"
// (every input and in-place slot), and VALUES is one of
//   V,V,...   elements from index 0 (V*N repeats V N times); the rest keep
//             their value (+0.0 or 0 unless set before)
//   all=V     every element V
//   rand:SEED random elements, special values among them, from SEED
// Throws ValueError with a one-line reason.
Assignment parse_assignment(const catalog::Kernel& kernel, std::string_view text);

// Applies assignments in order to a frame whose read slots start at zero.
void apply_assignments(host::Frame& frame, const std::vector<Assignment>& assignments);

}  // namespace kp::checker
