// Loading only kernels that are proven and pass the verify stages: the
// trust component's opening (trust.h), and between the proof and the
// loading, kpack verify's stages (the contract checks, the edge cases,
// random trials against the reference model, and the golden vectors when
// a golden file is named) run on the very bytes that were read and proven,
// in sandboxed children. A kernel that fails one is refused with the first
// failure's reason. The stages cost far more than the proof (see the
// README); a host that wants them links kernelpack::trust_verified, which
// brings the checker and its sandbox, and a host that does not keeps the
// trust component without them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "trust/trust.h"

namespace kp::trust {

struct VerifyOptions {
  std::size_t trials = 1000;          // random trials against the reference model
  std::uint64_t seed = 0x6B706B76u;   // of the random inputs, as kpack verify's
  std::filesystem::path golden_file;  // the golden stage's vectors; none: that stage does not run
  unsigned timeout_seconds = 600;     // all stages of the library; 0 for none
};

// As Library::open and Library::open_file, with the verify stages run on
// the proven bytes before they are loaded. Throws Refused ("<file>:
// verify: <stage>: <what failed>"), or the checker's SystemError for a
// failure of this process (no child process, no memory).
Library open_verified(const std::filesystem::path& dir, const catalog::Kernel& kernel,
                      const VerifyOptions& options = {});
Library open_file_verified(const std::filesystem::path& file, const catalog::Kernel& kernel,
                           const VerifyOptions& options = {});

}  // namespace kp::trust
