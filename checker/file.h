// Reading a file that may be hostile: only a regular file is opened, without
// blocking, and never more than a stated number of bytes is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kp::checker {

// Reads the whole of `path` when it resolves (after symlinks) to a regular
// file of 1..max_bytes bytes: open O_RDONLY|O_NONBLOCK|O_CLOEXEC, fstat,
// then read. Never throws. On refusal returns nullopt and sets *why (when
// why is not null) to one line such as "is a FIFO", "is a directory", "is a
// device", "is a symbolic link loop", "does not exist", "is empty", "is
// larger than N bytes".
std::optional<std::vector<std::uint8_t>> read_regular_file(const std::filesystem::path& path,
                                                           std::size_t max_bytes, std::string* why);

}  // namespace kp::checker
