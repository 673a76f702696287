// The training example as a test of the pack: the same loop through the
// kernel libraries and through the reference models must end with the same
// bits, and the program must print the same bytes on every run.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "host/host.h"
#include "runtime.h"
#include "trainer.h"

namespace kp::train {
namespace {

// Each run gets a fresh Trainer, so it depends on the seed alone, but the call counts in rt add up
// over runs.
std::vector<StepReport> train(Runtime& rt, std::uint64_t seed, int steps, Parameters& out) {
  Trainer trainer(rt, seed);
  std::vector<StepReport> reports;
  for (int i = 0; i < steps; ++i) reports.push_back(trainer.step());
  out = trainer.parameters();
  return reports;
}

// The name of word i of bits_of(), e.g. "bias_m2[7]".
std::string where(std::size_t i) {
  // The index arithmetic mirrors the order in which bits_of() appends: three matrices, three
  // vectors, three scalars. With w = 8 * 40 = 320, word 365 is weights_m1[1][5]: 365 / 320 = 1, 45
  // / 40 = 1, 365 % 40 = 5. A change of order there needs the same change here.
  constexpr std::size_t w = kFeatures * kUnits;
  const char* matrices[] = {"weights", "weights_m1", "weights_m2"};
  const char* vectors[] = {"bias", "bias_m1", "bias_m2"};
  const char* scalars[] = {"value", "value_m1", "value_m2"};
  if (i < 3 * w) {
    return std::string(matrices[i / w]) + "[" + std::to_string(i % w / kUnits) + "][" +
           std::to_string(i % kUnits) + "]";
  }
  // Word 1047 becomes 1047 - 960 = 87, and 87 / 40 = 2 with remainder 7 gives bias_m2[7].
  i -= 3 * w;
  if (i < 3 * kUnits) return std::string(vectors[i / kUnits]) + "[" + std::to_string(i % kUnits) + "]";
  return scalars[i - 3 * kUnits];
}

TEST(Train, KernelsAndModelsEndWithTheSameBits) {
  Runtime kernels = Runtime::kernels(host::default_kernel_dir(), Trainer::kernels());
  Runtime models = Runtime::models(Trainer::kernels());
  for (std::uint64_t seed : {1u, 2u}) {
    Parameters by_kernels, by_models;
    const auto a = train(kernels, seed, 100, by_kernels);
    const auto b = train(models, seed, 100, by_models);

    // Compares words, not floats: as floats, -0.0 and +0.0 would pass as equal and a NaN would
    // differ from itself.
    const std::vector<std::uint32_t> ka = bits_of(by_kernels), mb = bits_of(by_models);
    ASSERT_EQ(ka.size(), mb.size());
    std::size_t differing = 0, first = ka.size();
    for (std::size_t i = 0; i < ka.size(); ++i) {
      if (ka[i] != mb[i]) {
        if (differing++ == 0) first = i;
      }
    }
    // The streamed text is evaluated only on failure, so where() never sees the initial value of
    // first, which is one past the last word.
    EXPECT_EQ(differing, 0u) << "seed " << seed << ": " << differing << " of " << ka.size()
                             << " words differ, the first in " << where(first);
    for (std::size_t i = 0; i < a.size(); ++i) {
      ASSERT_EQ(format(a[i]), format(b[i])) << "seed " << seed;
    }
  }
  // Both runtimes served both seeds, so this compares the total per kernel name as well as the set
  // of kernels called.
  EXPECT_EQ(kernels.calls(), models.calls());
}

TEST(Train, LossFalls) {
  Runtime rt = Runtime::kernels(host::default_kernel_dir(), Trainer::kernels());
  Parameters p;
  const auto r = train(rt, 1, 100, p);
  // Batches differ from step to step: compare the first and the last pass.
  float first = 0.0f, last = 0.0f;
  // With 20 batches to a pass, this sums steps 1 to 20 and steps 81 to 100, which visit the same
  // batches in the same order.
  for (int i = 0; i < kBatches; ++i) {
    first += r[i].q_loss;
    last += r[r.size() - kBatches + i].q_loss;
  }
  EXPECT_LT(last, first / 4) << "mean Q loss of the first pass " << first / kBatches << ", of the last "
                             << last / kBatches;
  // The value's loss uses the mean reward of the whole memory, not of a batch, so single steps can
  // be compared.
  EXPECT_LT(r.back().value_loss, r.front().value_loss);
  // Recomputes the running minimum in plain C++ to check the one the trainer keeps through pick_1.
  EXPECT_EQ(r.back().best_loss, [&] {
    float best = r.front().loss;
    for (const StepReport& s : r) best = s.loss < best ? s.loss : best;
    return best;
  }());
  // 100 steps at 20 to a pass; small whole numbers are exact in float, so equality is fine.
  EXPECT_EQ(r.back().passes, 5.0f);
}

TEST(Train, RuntimeRefusesWhatTheContractForbids) {
  Runtime rt = Runtime::models(Trainer::kernels());
  alignas(16) float a[2 * 32 + 4] = {}, b[32] = {};
  struct Bad {
    const char* what;
    std::vector<const void*> slots;
  };
  // Each case breaks one rule. For example, a + 16 is 64 bytes on and still 16-byte aligned, so it
  // gets past the alignment check and is stopped by the overlap check.
  const Bad cases[] = {
      {"one buffer missing", {a}},
      {"a misaligned slot", {a + 1, b}},
      {"overlapping buffers", {a, a + 16}},
      {"a null slot", {a, nullptr}},
  };
  for (const Bad& c : cases) {
    EXPECT_THROW(rt.call("copy_32", c.slots), host::Error) << c.what;
  }
  EXPECT_NO_THROW(rt.call("copy_32", {a, a + 32}));  // adjacent, not overlapping
  // dot_40 is not among Trainer::kernels(), so the lookup throws before the buffers are looked at.
  EXPECT_THROW(rt.call("dot_40", {a, b, a + 40}), host::Error) << "a kernel not loaded";
}

// A trusted runtime loads nothing unproven: one library of the loop
// replaced by another kernel's stops it with prove's reason.
TEST(Train, TrustedRuntimeRefusesALibraryThatIsNotProven) {
  // The process id keeps concurrent runs apart. A leftover folder is removed first, as copy fails
  // on files that already exist.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kp_train_trusted_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::copy(host::default_kernel_dir(), dir);
  const std::string victim(Trainer::kernels().front());
  // The replacement must differ from the victim, or the swap would change nothing. With one_1
  // first in the list, incf_1 takes its place.
  const std::string other = victim == "incf_1" ? "one_1" : "incf_1";
  std::filesystem::copy_file(host::default_kernel_dir() / (other + ".so"), dir / (victim + ".so"),
                             std::filesystem::copy_options::overwrite_existing);
  // Caught by hand instead of with EXPECT_THROW, so that the message can be checked for the
  // victim's file name.
  try {
    Runtime::trusted(dir, Trainer::kernels());
    ADD_FAILURE() << "the trusted runtime loaded " << victim << ".so made of " << other;
  } catch (const trust::Refused& e) {
    EXPECT_NE(std::string(e.what()).find(victim + ".so: cannot prove: "), std::string::npos) << e.what();
  }
  // The untouched folder loads, which ties the refusal above to the swapped file.
  EXPECT_NO_THROW(Runtime::trusted(host::default_kernel_dir(), Trainer::kernels()));
  std::filesystem::remove_all(dir);
}

// Runs the program with `args` and returns what it printed on stdout.
std::string run_program(const std::string& args) {
  // The program path is quoted as one shell word; args is left for the shell to split, so callers
  // quote any path inside it.
  const std::string command = std::string("'") + KERNELPACK_TRAIN_PROGRAM + "' " + args;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return {};
  }
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = ::pclose(pipe);
  // WEXITSTATUS means something only after a normal exit, hence the WIFEXITED test before it.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << " failed";
  return out;
}

TEST(Train, ProgramPrintsTheSameBytesEveryRun) {
  const std::string kernels = "--kernels '" + host::default_kernel_dir().string() + "'";
  const std::string first = run_program("--seed 7 --steps 100 " + kernels);
  // Proves that training ran to the end, so the comparisons below cannot pass on two empty
  // outputs. The two spaces come from the field width of 4 in format.
  ASSERT_NE(first.find("step  100"), std::string::npos) << first;
  EXPECT_EQ(first, run_program("--seed 7 --steps 100 " + kernels));
  // The printed text includes the digest and the number of kernel calls, so those must agree
  // across backends too.
  EXPECT_EQ(first, run_program("--seed 7 --steps 100 --models"));
  EXPECT_EQ(first, run_program("--seed 7 --steps 100 --trusted " + kernels));
  EXPECT_NE(first, run_program("--seed 8 --steps 100 " + kernels));
}

}  // namespace
}  // namespace kp::train
