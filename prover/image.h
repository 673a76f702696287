// A kernel library as the prover sees it: its loadable segments, its entry
// and the symbols its GOT slots are bound to. Read from the file, never
// loaded or run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kp::prover {

struct Segment {
  std::uint64_t vaddr = 0, filesz = 0, memsz = 0, offset = 0;
  bool exec = false, write = false;
};

struct Image {
  std::vector<std::uint8_t> file;
  std::vector<Segment> segments;
  std::uint64_t entry = 0;
  std::map<std::uint64_t, std::string> got;  // slot address -> bound symbol
  std::map<std::uint64_t, std::string> got_version;  // slot address -> its symbol version, if any

  // The segment that holds [addr, addr + size) in its file bytes, or null.
  const Segment* segment(std::uint64_t addr, std::uint64_t size) const;
  // The bytes at addr, or null when they are not in the file.
  const std::uint8_t* bytes(std::uint64_t addr, std::uint64_t size) const;
};

// The library at `path` with entry symbol `entry`; or the reason it cannot
// be read (one line).
struct Loaded {
  std::optional<Image> image;
  std::string error;
};
Loaded load_image(const std::filesystem::path& path, const std::string& entry);

}  // namespace kp::prover
