// Text that comes from outside kpack (a library's names, a file's lines, a
// path or a value from the command line), made safe to show: every byte
// that is not printable ASCII, and the backslash itself, is written as an
// escape, so that what reaches a terminal, a table or a JSON string is plain
// text and says unambiguously what the bytes were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kp::text {

// `text` with bytes 0x20..0x7E kept (the backslash doubled) and every other
// byte written \xHH, cut after `max` bytes of the input with
// "... (N bytes)" appended. The result is printable ASCII only.
std::string printable(std::string_view text, std::size_t max = 400);

// An address, offset or count in messages: "0x" and lower-case hex digits.
std::string hex(std::uint64_t v);

}  // namespace kp::text
