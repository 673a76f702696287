// Golden vectors: cases with every input and every expected output spelled
// as bits, in a plain-text file that any build of the pack can be checked
// against without this source. The format is described in docs/golden.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bits/accept.h"
#include "bits/bits.h"
#include "catalog/catalog.h"
#include "host/host.h"

namespace kp::checker {

inline constexpr int kGoldenVersion = 1;

// What a golden file may hold at most; a file beyond any of these is refused.
inline constexpr std::size_t kGoldenMaxFileBytes = std::size_t{16} << 20;  // 16 MiB
inline constexpr std::size_t kGoldenMaxLineBytes = std::size_t{64} << 10;  // 64 KiB
inline constexpr std::size_t kGoldenMaxCases = 65536;
inline constexpr std::size_t kGoldenMaxElements = std::size_t{16} << 20;  // all cases together

struct GoldenCase {
  const catalog::Kernel* kernel = nullptr;
  std::string label;     // "case: <what>" or "random <n> special <rate>"
  std::size_t line = 0;  // line of its "case" in the file it came from
  // Indexed by slot - 1: the elements of every read slot (inputs, in-place)
  // and the expected elements of every written slot; empty otherwise.
  std::vector<std::vector<std::uint32_t>> in;
  std::vector<std::vector<std::uint32_t>> out;

  // Puts the inputs into a frame of the case's kernel.
  void apply(host::Frame& frame) const;
  // Whether a written element meets its expectation, by the rule of
  // bits/accept.h: the same bits, or any NaN where the slot leaves NaN bits
  // open and a NaN is expected.
  bool accepts(std::size_t slot, std::size_t i, std::uint32_t actual) const;
  // The first output element the frame misses ("shifted[0]: expected any
  // NaN, got inf (0x7F800000)").
  std::optional<bits::Mismatch> miss(const host::Frame& frame) const;
};

struct GoldenError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads the text of a golden file; throws GoldenError naming the line at
// fault. A text with nothing but blank and comment lines holds no cases.
std::vector<GoldenCase> read_golden(std::string_view text);
// Reads a golden file: only a regular file of at most kGoldenMaxFileBytes is
// opened, never a FIFO or a device. An empty file holds no cases; any other
// refusal throws GoldenError naming the file and why.
std::vector<GoldenCase> read_golden_file(const std::string& path);

// "no golden vectors for K" when the cases hold none for `kernel`: a
// kernel that the golden file leaves out is not verified by it.
std::optional<std::string> golden_gap(const std::vector<GoldenCase>& cases, const catalog::Kernel& kernel);

void write_golden(std::ostream& out, const std::vector<GoldenCase>& cases);

// The seed of one kernel's random inputs from a run's seed: each kernel of
// the catalog a stream of its own, the same in every run with that seed.
std::uint64_t kernel_seed(std::uint64_t seed, const catalog::Kernel& kernel);

struct GenerateOptions {
  std::uint64_t seed = 0x676F6C64u;  // "gold"
  // Random trials per kernel: as many as fit in this many input elements,
  // between min_trials and max_trials.
  std::size_t input_budget = 2048;
  std::size_t min_trials = 1;
  std::size_t max_trials = 8;
};

// Cases from the edge-case tables and seeded random trials, with the
// expected outputs that the reference models give, for every kernel that
// has a model.
std::vector<GoldenCase> generate_golden(const GenerateOptions& options = {});

}  // namespace kp::checker
