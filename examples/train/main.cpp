// kernelpack_train: trains a small value network with the pack's kernels
// and prints one line per step, then the final parameters.
//
//   kernelpack_train [--steps N] [--seed S] [--kernels DIR] [--models]
//
// With --models every call goes to the reference models instead of the
// kernel libraries; the output is the same, byte for byte.
#include <CLI/CLI.hpp>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "bits/bits.h"
#include "host/host.h"
#include "trainer.h"

namespace {

// Six decimals hide low-order differences, so the value's raw bits and a digest over all the
// parameters are printed as well.
void print_parameters(const kp::train::Parameters& p, std::size_t calls) {
  std::printf("value  %.6f  (bits 0x%08" PRIX32 ")\n", p.value, kp::bits::bits_of(p.value));
  for (int c = 0; c < kp::train::kUnits; ++c) {
    // Eight biases to a row: c = 0 follows the label, c = 8, 16, 24 and 32 start a new line
    // indented to match, and the others get a space.
    std::printf("%s%9.6f", c % 8 == 0 ? (c == 0 ? "bias  " : "\n      ") : " ", p.bias[c]);
  }
  std::printf("\ndigest 0x%016" PRIX64 "  (every weight, bias and moment)\n", kp::train::digest(p));
  std::printf("kernel calls: %zu\n", calls);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Trains a small value network with the kernels of the pack."};
  int steps = 100;
  std::uint64_t seed = 1;
  std::string kernel_dir = kp::host::default_kernel_dir().string();
  bool models = false;
  bool trusted = false;
  // Zero is allowed: the loop is skipped, the first parameters are printed and the call count is
  // 1, for one_1 in the Trainer's constructor.
  app.add_option("--steps", steps, "Training steps")->check(CLI::Range(0, 1000000))->capture_default_str();
  app.add_option("--seed", seed, "Seed of the world, the memory and the first weights")
      ->capture_default_str();
  app.add_option("--kernels", kernel_dir, "Folder of the kernel libraries")->capture_default_str();
  auto* models_flag = app.add_flag("--models", models, "Run every call through the reference models instead");
  app.add_flag("--trusted", trusted,
               "Load only kernels proven against their definitions (the trust component); a library that "
               "is not proven stops the program with the reason")
      ->excludes(models_flag);
  // Returns from main itself on --help or a bad option, before any kernel is loaded.
  CLI11_PARSE(app, argc, argv);

  try {
    const auto names = kp::train::Trainer::kernels();
    // --trusted and --models exclude each other, so the order of these tests never matters. The
    // trainer takes the runtime by reference and calls through it at every step, so the runtime is
    // declared first and outlives it.
    kp::train::Runtime runtime = models    ? kp::train::Runtime::models(names)
                                 : trusted ? kp::train::Runtime::trusted(kernel_dir, names)
                                           : kp::train::Runtime::kernels(kernel_dir, names);
    kp::train::Trainer trainer(runtime, seed);

    // The line does not name the backend, since the output has to match whichever one runs.
    std::printf("training: %d states x %d actions, batch %d, seed %" PRIu64 ", %d steps\n",
                kp::train::kStates, kp::train::kUnits, kp::train::kBatch, seed, steps);
    // For a step that ends a pass, format returns two lines.
    for (int i = 0; i < steps; ++i) std::printf("%s\n", format(trainer.step()).c_str());

    std::size_t calls = 0;
    for (const auto& [name, n] : runtime.calls()) calls += n;
    print_parameters(trainer.parameters(), calls);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kernelpack_train: %s\n", e.what());
    return 1;
  }
  return 0;
}
