// Which NaN a sum or product returns is left open, and nothing else: the
// prover takes a + b for b + a only where the NaN's bits cannot show. Each
// wrong library below tells the two NaNs apart by another way and is not
// proven; called on two NaNs of other payloads it gives bits the catalog's
// rule refuses. The correct ones, written with other operand orders, are
// proven and agree with the reference model on the same inputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "bits/accept.h"
#include "catalog/catalog.h"
#include "host/host.h"
#include "models/models.h"
#include "prover/prove.h"

namespace kp::prover {
namespace {

namespace fs = std::filesystem;

// Inputs where NaNs of other payloads meet, and ordinary ones.
constexpr std::uint32_t kValues[] = {0x7FE00000, 0x7FC00000, 0x7FC00001, 0xFFC00002, 0x7F800001,
                                     0x3F800000, 0xBF800000, 0x00000000, 0x80000000, 0x40400000};

// The first input, over every pair of kValues in the read slots (the same
// value in every element of a slot), where the rule refuses the library's
// output; empty when there is none.
std::string first_refused(const catalog::Kernel& k, const fs::path& dir) {
  const host::Library lib = host::Library::open(dir, k);
  const kernel_entry model = models::find(k.name);
  std::vector<std::size_t> read;
  for (std::size_t s = 1; s <= k.arity(); ++s) {
    if (k.slot(s).read()) read.push_back(s);
  }
  for (std::uint32_t u : kValues) {
    for (std::uint32_t v : kValues) {
      host::Frame got(k), want(k);
      for (std::size_t r = 0; r < read.size(); ++r) {
        const std::uint32_t bits = r % 2 ? v : u;
        got.fill(read[r], bits);
        want.fill(read[r], bits);
      }
      EXPECT_EQ(got.call(lib.entry()), 0);
      want.call(model);
      for (std::size_t s = 1; s <= k.arity(); ++s) {
        if (!k.slot(s).written()) continue;
        for (std::size_t i = 0; i < k.slot(s).count; ++i) {
          if (auto m = bits::compare(k, s, i, want.get(s, i), got.get(s, i))) return m->text;
        }
      }
    }
  }
  return "";
}

TEST(NanBits, LibrariesThatTellTheNaNsOfASumApartAreNotProven) {
  struct Case {
    const char* folder;
    const char* kernel;
  };
  const Case cases[] = {{"bits_compared", "plus_1"},
                        {"bits_shifted", "plus_1"},
                        {"bits_converted", "plus_1"},
                        {"max_compared", "plus_1"},
                        {"through_bool_slot", "below3_1"}};
  for (const Case& c : cases) {
    const catalog::Kernel& k = *catalog::find(c.kernel);
    const fs::path dir = fs::path(PROVER_NAN_DIR) / c.folder;
    const Proof p = prove(k, dir / k.library());
    EXPECT_EQ(p.verdict, Verdict::differs) << c.folder << ": " << p.why;
    EXPECT_NE(p.machine_part, p.model_part) << c.folder;
    EXPECT_NE(first_refused(k, dir), "") << c.folder << " is not wrong on any input tried";
  }
}

TEST(NanBits, CorrectLibrariesWithOtherOperandOrdersAreProven) {
  for (auto [folder, name] :
       {std::pair{"swapped_scalar", "gapsq_1"}, std::pair{"swapped_vector", "gapsq_32a"}}) {
    const catalog::Kernel& k = *catalog::find(name);
    const fs::path dir = fs::path(PROVER_NAN_DIR) / folder;
    const Proof p = prove(k, dir / k.library());
    EXPECT_EQ(p.verdict, Verdict::proven) << folder << ": " << p.why << " " << p.instruction << " | "
                                          << p.machine_part << " | " << p.model_part;
    EXPECT_EQ(first_refused(k, dir), "") << folder;
  }
}

}  // namespace
}  // namespace kp::prover
