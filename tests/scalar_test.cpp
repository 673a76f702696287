// The step kernels beyond the case tables and the all-inputs sweep: the two
// two-input kernels over every pair of special values and over many random
// pairs, pick_1 with an unmapped buffer in the slot it does not choose, and
// the functions that the libraries import.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "elf/file.h"
#include "elf/loader_view.h"
#include "kernelpack/slots.h"
#include "support.h"

namespace kp::test {
namespace {

// Kernel and model on the same inputs, in frames kept for many calls.
class PairRunner {
 public:
  explicit PairRunner(std::string_view name)
      : k_(kernel(name)), run_(entry(name)), model_(models::find(name)), inputs_(k_), want_(k_), got_(k_) {}

  bool ready() const { return run_ != nullptr && model_ != nullptr; }
  host::Frame& inputs() { return inputs_; }

  // Runs both on the inputs set in inputs(); returns the first mismatch.
  std::optional<bits::Mismatch> run() { return checker::differ(run_, model_, inputs_, want_, got_); }

 private:
  const catalog::Kernel& k_;
  kernel_entry run_;
  kernel_entry model_;
  host::Frame inputs_, want_, got_;
};

// Every ordered pair of special floats in a and b (plus, for pick_1,
// signalling-NaN words in the candidates).
class TwoInputTest : public testing::TestWithParam<std::string> {};
static_assert(KP_PLUS_1_A == KP_PICK_1_A && KP_PLUS_1_B == KP_PICK_1_B);
constexpr std::size_t kA = KP_PLUS_1_A, kB = KP_PLUS_1_B;

TEST_P(TwoInputTest, EveryPairOfSpecialValues) {
  PairRunner pair(GetParam());
  ASSERT_TRUE(pair.ready());
  const bool pick = GetParam() == "pick_1";
  for (std::uint32_t a : bits::special_floats()) {
    for (std::uint32_t b : bits::special_floats()) {
      pair.inputs().set(kA, 0, a);
      pair.inputs().set(kB, 0, b);
      if (pick) {
        pair.inputs().set(KP_PICK_1_IF_LESS, 0, a ^ 0x7F800001u);
        pair.inputs().set(KP_PICK_1_IF_NOT_LESS, 0, b ^ 0xFF800001u);
      }
      if (auto miss = pair.run()) {
        FAIL() << GetParam() << "(" << bits::describe(a, catalog::Type::f32) << ", "
               << bits::describe(b, catalog::Type::f32) << "): " << miss->text;
      }
    }
  }
}

TEST_P(TwoInputTest, RandomPairs) {
  PairRunner pair(GetParam());
  ASSERT_TRUE(pair.ready());
  bits::Rng rng(0x706C7573u);
  for (int trial = 0; trial < 20000; ++trial) {
    checker::fill_random(pair.inputs(), rng, 0.1);
    // Half of the pairs share an exponent range, where sums round and
    // comparisons are close.
    if (trial % 2 == 0) {
      const std::uint32_t a = pair.inputs().get(kA, 0);
      pair.inputs().set(kB, 0, (a & 0xFF800000u) | (pair.inputs().get(kB, 0) & 0x007FFFFFu));
    }
    if (auto miss = pair.run()) {
      FAIL() << GetParam() << " trial " << trial << ": " << miss->text << "\ninputs:\n"
             << checker::describe_inputs(pair.inputs());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Step, TwoInputTest, testing::Values("plus_1", "pick_1"), param_name);

// A page that faults on any access.
class UnmappedPage {
 public:
  UnmappedPage() {
    size_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    page_ = ::mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  ~UnmappedPage() {
    if (page_ != MAP_FAILED) ::munmap(page_, size_);
  }
  UnmappedPage(const UnmappedPage&) = delete;
  UnmappedPage& operator=(const UnmappedPage&) = delete;
  void* get() const { return page_; }

 private:
  void* page_;
  std::size_t size_;
};

TEST(Pick, NeverTouchesTheSlotItDoesNotChoose) {
  const catalog::Kernel& k = kernel("pick_1");
  const kernel_entry run = entry("pick_1");
  ASSERT_NE(run, nullptr);
  UnmappedPage unmapped;
  ASSERT_NE(unmapped.get(), MAP_FAILED);
  struct Pair {
    std::uint32_t a, b;
    bool less;
  };
  for (const Pair& p : {Pair{bits::kOne, 0x40000000, true}, Pair{0x40000000, bits::kOne, false},
                        Pair{bits::kQuietNan, bits::kOne, false}, Pair{bits::kNegZero, bits::kPosZero, false},
                        Pair{bits::kNegInf, bits::kInf, true}}) {
    host::Frame f(k);
    f.set(KP_PICK_1_A, 0, p.a);
    f.set(KP_PICK_1_B, 0, p.b);
    f.set(KP_PICK_1_IF_LESS, 0, 0x7F800001u);      // signalling NaN
    f.set(KP_PICK_1_IF_NOT_LESS, 0, 0xFFBFFFFFu);  // negative signalling NaN
    std::vector<void*> args = f.args();
    args[p.less ? KP_PICK_1_IF_NOT_LESS : KP_PICK_1_IF_LESS] = unmapped.get();
    EXPECT_EQ(run(args.data()), 0);
    EXPECT_EQ(f.get(KP_PICK_1_Y, 0), p.less ? 0x7F800001u : 0xFFBFFFFFu)
        << bits::describe(p.a, catalog::Type::f32) << " < " << bits::describe(p.b, catalog::Type::f32);
  }
}

// The undefined symbols of a library, each as "name@version" (or "name"
// when unversioned), as the loader sees them (elf/loader_view.h).
std::vector<std::string> imports(const std::filesystem::path& file) {
  const elf::LibraryBytes read = elf::read_library(file);
  if (!read.ok()) return {read.fault};
  const elf::Reading r = elf::read_view(read.bytes);
  if (!r.ok()) return {r.fault};
  std::vector<std::string> found;
  for (std::size_t i = 1; i < r.view.symbols.size(); ++i) {
    const elf::Symbol& sym = r.view.symbols[i];
    if (sym.shndx != SHN_UNDEF) continue;
    std::string name = sym.name;
    for (const elf::VersionNeed& need : r.view.needs) {
      if (sym.versym && need.index == (*sym.versym & 0x7FFF)) name += "@" + need.name;
    }
    found.push_back(name);
  }
  return found;
}

// Every library imports its catalog import at its version and alone
// (decay_1 expf, period20_1 fmodf, lnscore_1 logf); the others import
// nothing.
TEST(StepLibraries, ImportExactlyTheirMathsFunction) {
  for (const std::string& name : present_kernels()) {
    const catalog::Kernel& k = kernel(name);
    std::vector<std::string> want;
    if (k.import != nullptr) {
      want.push_back(std::string(k.import->symbol) + "@" + std::string(k.import->version));
    }
    EXPECT_EQ(imports(kernel_dir() / k.library()), want) << name;
  }
}

}  // namespace
}  // namespace kp::test
