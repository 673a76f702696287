/*
 * Turns raw bytes and 64-bit values into printable ASCII text.
 */
#include "text.h"

#include <algorithm>
#include <cstdio>

namespace kp::text {

std::string printable(std::string_view text, std::size_t max) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t keep = std::min(text.size(), max);
  std::string out;
  out.reserve(keep + 32);
  for (std::size_t i = 0; i < keep; ++i) {
    // Unsigned, so byte 0xE9 indexes kHex with 14 and 9, never a negative number.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Doubled, so a literal \x41 in the input stays distinct from an escaped byte.
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  // max limits input bytes, so escapes can make the result longer.
  if (keep < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

std::string hex(std::uint64_t v) {
  // At most 19 bytes are needed: 0x, 16 digits and the terminator.
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace kp::text
