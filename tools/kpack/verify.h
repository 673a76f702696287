// `kpack verify`: everything a folder of kernel libraries must pass, kernel
// by kernel — the contract checks, the edge-case tables, random trials
// against the reference models and the golden vectors.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/catalog.h"
#include "golden.h"

namespace kp::kpack {

enum class Stage { contract, cases, random, golden };
inline constexpr std::array kStages = {Stage::contract, Stage::cases, Stage::random, Stage::golden};
std::string_view to_string(Stage stage);
std::optional<Stage> stage_named(std::string_view name);

// The first failure of a stage.
struct Failure {
  std::string what;    // the case, trial or check that failed
  std::string text;    // "shifted[7]: expected 2 (0x40000000), got 0 (0x00000000)"
  std::string inputs;  // the inputs that show it, one line per slot
  // The differing element, when there is one.
  std::optional<std::size_t> slot, index;
  std::uint32_t expected = 0, actual = 0;
};

struct StageResult {
  bool ran = false;
  std::size_t passed = 0, total = 0;
  std::optional<Failure> failure;
  std::string note;  // why a stage did not run, or what it covered
  bool ok() const { return !ran || !failure; }
};

struct KernelResult {
  std::string name;
  bool present = false;
  std::string error;  // a load error or a crash; the kernel then fails
  std::array<StageResult, kStages.size()> stages;
  StageResult& stage(Stage s) { return stages[static_cast<std::size_t>(s)]; }
  const StageResult& stage(Stage s) const { return stages[static_cast<std::size_t>(s)]; }
  bool passed() const;
};

struct VerifyOptions {
  std::filesystem::path dir;
  std::size_t trials = 1000;
  std::uint64_t seed = 0x6B706B76u;  // "kpkv"
  std::vector<GoldenCase> golden;    // cases of every kernel, from the golden file
  std::array<bool, kStages.size()> run{true, true, true, true};
  unsigned timeout_seconds = 600;  // per kernel, for the stages that call it; 0 for none
};

// Progress of a long run, told as it happens.
using ProgressFn = std::function<void(std::string_view kernel, Stage stage, std::size_t done,
                                      std::size_t total)>;

// Verifies one kernel of the folder. The stages that call the kernel run in
// a child process, so a kernel that crashes fails instead of ending kpack.
KernelResult verify_kernel(const catalog::Kernel& kernel, const VerifyOptions& options,
                           const ProgressFn& progress = {});

nlohmann::ordered_json to_json(const KernelResult& result);
KernelResult from_json(const nlohmann::ordered_json& j);

}  // namespace kp::kpack
