// A kernel library as the prover sees it: its loadable segments, its entry
// and the symbols its GOT slots are bound to. Read from the file, never
// loaded or run, by the loader-view reader (elf/loader_view.h) that kpack
// verify's audits use, with the same rules: a file verify refuses is not
// proven, for the same reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog.h"

namespace kp::prover {

struct Segment {
  std::uint64_t vaddr = 0, filesz = 0, memsz = 0, offset = 0;
  bool exec = false, write = false;
};

// What a run of pages lets the code do, once the library is loaded: the
// loader's mapping (elf::mappings), page by page, RELRO applied.
struct Pages {
  std::uint64_t lo = 0, hi = 0;
  bool read = false, write = false, exec = false;
};
enum class Access { read, write, exec };

struct Image {
  std::vector<std::uint8_t> file;
  std::vector<Segment> segments;
  std::vector<Pages> pages;
  std::uint64_t entry = 0;
  std::map<std::uint64_t, std::string> got;          // slot address -> bound symbol
  std::map<std::uint64_t, std::string> got_version;  // slot address -> its symbol version, if any

  // Whether every page of [addr, addr + size) is mapped with this access:
  // else the processor faults there.
  bool allows(std::uint64_t addr, std::uint64_t size, Access a) const;
  // The segment that holds [addr, addr + size) in its file bytes, or null.
  const Segment* segment(std::uint64_t addr, std::uint64_t size) const;
  // The bytes at addr, or null when they are not in the file or overlap a
  // GOT slot (which holds what the loader writes there, not its file bytes).
  const std::uint8_t* bytes(std::uint64_t addr, std::uint64_t size) const;
};

// The library at `path` as a library of `kernel` (its entry, its import);
// or the reason it cannot be read or is not such a library (one line).
struct Loaded {
  std::optional<Image> image;
  std::string error;
};
// The file is read by the one opener of elf/file.h.
Loaded load_image(const std::filesystem::path& path, const catalog::Kernel& kernel);
// The same, from a library's bytes already read.
Loaded load_image(std::vector<std::uint8_t> bytes, const catalog::Kernel& kernel);
// The same, for the kernel of the pack whose entry symbol is `entry`.
Loaded load_image(const std::filesystem::path& path, const std::string& entry);

}  // namespace kp::prover
