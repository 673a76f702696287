// kpack prove's run over a folder, and its report as text and JSON: every
// selected kernel library proven, for all inputs, to compute exactly its
// definition and to keep the calling contract.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/catalog.h"
#include "prover/prove.h"

namespace kp::prover {

// Why a kernel is not proven, in one line ("at 0x1040 (entry+0x40) `rdtsc`:
// ..."); empty when it is.
std::string reason(const catalog::Kernel& kernel, const Proof& proof);

struct PackProof {
  struct Row {
    const catalog::Kernel* kernel = nullptr;
    Proof proof;
    bool explained = false;
  };
  std::filesystem::path dir;
  std::vector<Row> rows;
  std::size_t proven = 0, instructions = 0;
  double ms = 0;
  bool ok() const { return proven == rows.size(); }
};

// Proves each of `kernels` from its file in `dir`, with `explain`'s one
// element term beside the definition's.
PackProof prove_pack(const std::filesystem::path& dir, const std::vector<const catalog::Kernel*>& kernels,
                     const catalog::Kernel* explain = nullptr);

// The report: every byte a library gave escaped, plain ASCII.
std::string proof_head();
std::string proof_row(const PackProof::Row& row);
std::string proof_summary(const PackProof& pack);
nlohmann::ordered_json proof_json(const PackProof& pack);

}  // namespace kp::prover
