// Two rules of the calling contract, checked by both tools: the unchosen
// candidate of a choosing kernel is never read, and a slot the catalog
// marks aligned is read and written only with aligned 16-byte accesses.
// kpack prove refuses each library that breaks one, naming the rule, and
// kpack verify's checks refuse the same library; both accept the correct
// ones written unlike the pack's code.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "catalog/catalog.h"
#include "checker/contract.h"
#include "prover/prove.h"

namespace kp::prover {
namespace {

namespace fs = std::filesystem;

TEST(CallingContract, ProveAndVerifyRefuseTheSameLibraries) {
  struct Case {
    const char* folder;
    const char* kernel;
    const char* why;       // in prove's reason; empty: proven
    checker::Check check;  // verify's check that refuses it (when `why` is set)
  };
  const Case cases[] = {
      {"pick_reads_both", "pick_1", "a candidate is read only when chosen", checker::Check::calling},
      {"pick_reads_unchosen", "pick_1", "reads if_not_less (slot 4)", checker::Check::calling},
      {"copy_scalar", "copy_32", "with a 4-byte access; a slot marked aligned", checker::Check::alignment},
      {"copy_unaligned", "copy_32", "with an unaligned 16-byte access", checker::Check::alignment},
      {"far_return", "copy_1", "the form `far ret` is outside", checker::Check::calling},
      {"pick_pointer_cmov", "pick_1", "", checker::Check::calling},
      {"copy_backwards", "copy_32", "", checker::Check::alignment},
  };
  for (const Case& c : cases) {
    const catalog::Kernel& k = *catalog::find(c.kernel);
    const fs::path dir = fs::path(PROVER_CALLING_DIR) / c.folder;
    const Proof p = prove(k, dir / k.library());
    const bool refused = *c.why != '\0';
    if (refused) {
      EXPECT_EQ(p.verdict, Verdict::cannot_prove) << c.folder;
      EXPECT_NE(p.why.find(c.why), std::string::npos) << c.folder << ": " << p.why;
    } else {
      EXPECT_EQ(p.verdict, Verdict::proven) << c.folder << ": " << p.why << " " << p.instruction;
    }
    const checker::Check which[] = {checker::Check::calling, checker::Check::alignment};
    for (const checker::Finding& f : checker::run_checks(dir, k, which)) {
      if (refused && f.check != c.check) continue;  // a faulting call may fail others too
      EXPECT_EQ(f.passed, !refused) << c.folder << ", verify's " << checker::to_string(f.check) << ": "
                                    << f.detail;
    }
  }
}

}  // namespace
}  // namespace kp::prover
