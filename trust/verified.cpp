/*
 * Runs the verify stages on a kernel library between its proof and its loading. Both entry points
 * turn the caller's options into checker options and hand Library::open_checked a callback, which
 * gets the proven bytes. A failed stage throws Refused from inside that callback, before anything
 * is sealed or loaded.
 */
#include "trust/verified.h"

#include <utility>
#include <vector>

#include "checker/golden.h"
#include "checker/verify.h"
#include "elf/file.h"
#include "text/text.h"

namespace kp::trust {

// The verify stages as the trust component's further check of the bytes
// it read (trust.h's Check).
struct Verifier {
  static Library open(const std::filesystem::path& file, const catalog::Kernel& kernel,
                      const VerifyOptions& options) {
    checker::VerifyOptions o;
    o.trials = options.trials;
    o.seed = options.seed;
    o.timeout_seconds = options.timeout_seconds;
    o.tests_only = true;  // the proof is the trust component's own, already made
    if (options.golden_file.empty()) {
      o.skip(checker::Stage::golden);
    } else {
      try {
        o.golden_file = options.golden_file;
        // Parsed before the library file is opened, so a GoldenError refuses the kernel without
        // proving it.
        o.golden = checker::read_golden_file(options.golden_file.string());
      } catch (const checker::GoldenError& e) {
        throw Refused(text::printable(e.what(), 400));
      }
    }
    // Capturing by reference is enough: open_checked calls this before it returns and does not
    // keep it.
    const Library::Check stages = [&](std::span<const std::uint8_t> bytes, const std::string& name) {
      // A copy, since verify_library is handed its bytes by move while open_checked still has to
      // seal the originals.
      elf::LibraryBytes read{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), {}};
      const checker::KernelResult r = checker::verify_library(kernel, std::move(read), o);
      if (const std::optional<std::string> why = checker::first_failure(r)) {
        throw Refused(name + ": verify: " + text::printable(*why, 400));
      }
    };
    return Library::open_checked(file, kernel, stages);
  }
};

Library open_verified(const std::filesystem::path& dir, const catalog::Kernel& kernel,
                      const VerifyOptions& options) {
  return Verifier::open(dir / kernel.library(), kernel, options);
}

Library open_file_verified(const std::filesystem::path& file, const catalog::Kernel& kernel,
                           const VerifyOptions& options) {
  // The file's own name only labels refusals; `kernel` decides what is proven and run.
  return Verifier::open(file, kernel, options);
}

}  // namespace kp::trust
