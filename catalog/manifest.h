// The manifest: the catalog as JSON, for hosts in any language. The build
// installs it as share/kernelpack/kernels.json and `kpack list --json` prints
// it; docs/manifest.md describes the format.
#pragma once

#include <string>

namespace kp::catalog {

// Raised when the format changes in a way that an old reader would misread;
// fields that are only added keep the version.
inline constexpr int kManifestVersion = 1;

// The whole manifest, indented, ending in a newline.
std::string manifest_json();

}  // namespace kp::catalog
