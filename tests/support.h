// What every test shares: the kernel folder and loaded kernels, through the
// host's loader as a runtime would.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "bits/bits.h"
#include "checker/compare.h"
#include "host/host.h"
#include "models/models.h"

namespace kp::test {

// The folder under test: $KERNELPACK_KERNEL_DIR or this build's kernels.
std::filesystem::path kernel_dir();

// The catalog entry of a kernel; fails the test for an unknown name.
const catalog::Kernel& kernel(std::string_view name);

// Loaded once per process and kept; nullptr when the library is absent.
const host::Library* library(std::string_view name);

// The entry of a kernel whose library must exist (fails the test if not).
kernel_entry entry(std::string_view name);

// The kernels of the catalog whose libraries are in the folder.
std::vector<std::string> present_kernels();

// Test-name-safe form of a kernel name for parameterised tests.
std::string param_name(const testing::TestParamInfo<std::string>& info);

// Run kernel and model on the frame's inputs; EXPECT no mismatch.
void expect_matches_model(std::string_view name, const host::Frame& inputs, const std::string& context = "");

}  // namespace kp::test
