// Where kpack looks by default: this build's kernels and the source tree's
// golden file when run from the build tree, the installed plug-in folder
// and golden file when run as an installed program.
#pragma once

#include <filesystem>

namespace kp::kpack {

// $KERNELPACK_KERNEL_DIR when set, else as above.
std::filesystem::path default_plugin_dir();
std::filesystem::path default_golden_file();

}  // namespace kp::kpack
