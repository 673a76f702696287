// Aimed trials and the solvers closing what our comparison leaves open.
// Aimed trials are held to what they find: each pair of terms below
// differs on few inputs (a band of 16 values below 3.0 and one integer,
// which drawn values all but never meet; two computed values equal; two
// NaNs at once; a byte's high bits), and every input they return is
// checked on the processor, in plain C++ beside the test; on pairs equal
// for every input they find nothing. Two libraries show the tool's
// verdicts: a correct below3_1 our comparison cannot decide, proven by the
// solvers and listed as closed by them, and its near-copy wrong for one
// input alone, refused with a witness found by aimed trials that the
// library shows.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include <bit>
#include <functional>
#include <string>

#include "catalog/catalog.h"
#include "prover/tests/solver_tests.h"
#include "prover/prove.h"
#include "prover/smt/aim.h"
#include "prover/smt/confirm.h"
#include "prover/smt/solvers.h"
#include "prover/term.h"

namespace kp::prover {
namespace {

float f(std::uint64_t bits) { return std::bit_cast<float>(static_cast<std::uint32_t>(bits)); }
float add(float a, float b) {  // addss, a the destination
  asm("addss %1, %0" : "+x"(a) : "x"(b));
  return a;
}
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

using In = std::map<smt::Element, std::uint64_t>;

struct Row {
  const char* what;
  // The two terms, inputs in slot 1; the output in slot 2, element 0.
  std::function<std::pair<TermId, TermId>(Terms&)> terms;
  bool nan_open;
  // On the processor: whether the two differ on an input; null where they
  // are equal for every input.
  std::function<bool(const In&)> differs;
};

TermId byte_of(Terms& t, TermId p) { return t.select(p, t.constant(1, 8), t.constant(0, 8)); }

const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {"x + 64.0 < 67.0 against x < 3.0: 16 inputs just below 3.0",
       [](Terms& t) {
         const TermId x = t.input(1, 0, 32);
         return std::pair{byte_of(t, t.flt(t.fadd(x, t.f32(0x42800000)), t.f32(0x42860000))),
                          byte_of(t, t.flt(x, t.f32(0x40400000)))};
       },
       false,
       [](const In& in) {
         const float x = f(in.at({1, 0}));
         return (add(x, 64.0f) < 67.0f) != (x < 3.0f);
       }},
      {"a + 1.1 < b against a + 1.1 <= b: the two equal",
       [](Terms& t) {
         const TermId s = t.fadd(t.input(1, 0, 32), t.f32(0x3F8CCCCD)), b = t.input(1, 1, 32);
         const TermId c = t.input(1, 2, 32), d = t.input(1, 3, 32);
         return std::pair{t.select(t.flt(s, b), c, d), t.select(t.fle(s, b), c, d)};
       },
       false,
       [](const In& in) {
         const float s = add(f(in.at({1, 0})), f(0x3F8CCCCD)), b = f(in.at({1, 1}));
         return s == b && in.at({1, 2}) != in.at({1, 3});
       }},
      {"one integer taken for another",
       [](Terms& t) {
         const TermId x = t.input(1, 0, 32);
         return std::pair{t.select(t.ieq(x, t.constant(0x12345678, 32)), t.constant(5, 32), x), x};
       },
       false,
       [](const In& in) {
         return in.at({1, 0}) == 0x12345678;
       }},
      {"(x + y) + z against (y + x) + z, exact: two NaNs at once",
       [](Terms& t) {
         const TermId x = t.input(1, 0, 32), y = t.input(1, 1, 32), z = t.input(1, 2, 32);
         return std::pair{t.fadd(t.fadd(x, y), z), t.fadd(t.fadd(y, x), z)};
       },
       false,
       [](const In& in) {
         const float x = f(in.at({1, 0})), y = f(in.at({1, 1})), z = f(in.at({1, 2}));
         return bits(add(add(x, y), z)) != bits(add(add(y, x), z));
       }},
      {"a byte read as true by its low bit alone",
       [](Terms& t) {
         const TermId x = t.input(1, 0, 8), zero = t.constant(0, 8);
         return std::pair{byte_of(t, t.ieq(t.band(x, t.constant(1, 8)), zero)), byte_of(t, t.ieq(x, zero))};
       },
       false,
       [](const In& in) {
         return (in.at({1, 0}) & 1) == 0 && in.at({1, 0}) != 0;
       }},
      {"1.0 + x < 4.0 against x < 3.0: equal",
       [](Terms& t) {
         const TermId x = t.input(1, 0, 32);
         return std::pair{byte_of(t, t.flt(t.fadd(t.f32(0x3F800000), x), t.f32(0x40800000))),
                          byte_of(t, t.flt(x, t.f32(0x40400000)))};
       },
       false, nullptr},
      {"-(-x) against x: equal",
       [](Terms& t) {
         return std::pair{t.fneg(t.fneg(t.input(1, 0, 32))), t.input(1, 0, 32)};
       },
       false, nullptr},
  };
  return r;
}

TEST(AimedTrials, FindWhereTheTermsPartAndNothingElse) {
  for (const Row& row : rows()) {
    Terms t;
    t.set_raw(true);
    const auto [lib, def] = row.terms(t);
    const std::optional<smt::Witness> w = smt::aimed_trials(t, {2, 0, lib, def, row.nan_open});
    if (!row.differs) {
      EXPECT_FALSE(w) << row.what;
      continue;
    }
    if (!w) {
      ADD_FAILURE() << row.what << ": no witness";
      continue;
    }
    EXPECT_EQ(w->found_by, "aimed trials");
    EXPECT_TRUE(row.differs(w->inputs)) << row.what << ": the processor gives the same on the input found";
    EXPECT_NE(w->library, w->definition) << row.what;
  }
}

using solver_tests::run;

nlohmann::json proved(const char* dir, const char* solvers) {
  const std::string out = run(std::string(KPACK_EXE) + " prove --json --solvers " + solvers + " --dir " +
                              PROVER_WRONG_DIR + "/" + dir + " --only below3_1");
  nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
  // Not const: a key the report lacks reads as null, not as a failed assertion.
  if (j.is_discarded() || !j["kernels"].is_array() || j["kernels"].empty())
    return {{"verdict", "unreadable: " + out}};
  return j["kernels"][0];
}

using solver_tests::both_built;

// below3_1 as 1.0 + x < 4.0: our comparison cannot tell; both solvers
// confirm it, and the report lists y as theirs.
TEST(SolversClose, AnElementOurComparisonCannotDecide) {
  nlohmann::json ours = proved("shifted_compare", "none");
  EXPECT_EQ(ours["verdict"], "cannot prove") << ours.dump();
  EXPECT_EQ(ours.value("why", "").rfind("cannot tell whether y differs", 0), 0u) << ours.dump();
  if (!both_built()) GTEST_SKIP() << "built without both solvers";
  nlohmann::json k = proved("shifted_compare", "z3,cvc5");
  EXPECT_EQ(k["verdict"], "proven") << k.dump();
  EXPECT_EQ(k["prover"], "cannot prove") << k.dump();
  EXPECT_EQ(k["solvers"], (nlohmann::json{{"z3", "confirmed"}, {"cvc5", "confirmed"}})) << k.dump();
  EXPECT_EQ(k["closed_by_solvers"], nlohmann::json::array({"y"})) << k.dump();
  const std::string text = run(std::string(KPACK_EXE) + " prove --solvers z3,cvc5 --dir " + PROVER_WRONG_DIR +
                               "/shifted_compare --only below3_1");
  EXPECT_NE(text.find("confirmed by the solvers alone: y\n"), std::string::npos) << text;
  // One solver is not enough where our prover leaves the element undecided.
  nlohmann::json one = proved("shifted_compare", "z3");
  EXPECT_EQ(one["verdict"], "cannot prove") << one.dump();
  EXPECT_NE(one.value("why_together", "").find("confirmed by z3 alone: both solvers must confirm it"),
            std::string::npos)
      << one.dump();
}

// Its near-copy with the bound one ulp low is wrong for x = 3.0 - ulp
// alone: drawn trials miss it, aimed trials find it before any solver is
// asked, and the library shows it.
TEST(SolversClose, ANearCopyWrongForOneInputIsRefused) {
  if (!both_built()) GTEST_SKIP() << "built without both solvers";
  nlohmann::json k = proved("shifted_compare_off", "z3,cvc5");
  ASSERT_EQ(k["verdict"], "differs") << k.dump();
  EXPECT_EQ(k["witness_found_by"], "aimed trials") << k.dump();
  EXPECT_EQ(k["witness"], (nlohmann::json{{"x", {"0x403fffff"}}})) << k.dump();
  EXPECT_EQ(k["library_bits"], "0x0");
  EXPECT_EQ(k["definition_bits"], "0x1");
  EXPECT_EQ(k["solvers"], (nlohmann::json{{"z3", "not run"}, {"cvc5", "not run"}})) << k.dump();
  std::string call = std::string(KPACK_EXE) + " call --dir " + PROVER_WRONG_DIR + "/shifted_compare_off";
  for (const auto& arg : k["call"]) call += " " + arg.get<std::string>();
  EXPECT_NE(run(call).find("y = 0 (0x00)"), std::string::npos) << call;
}

// A correct copy_32 whose every element holds 50k term nodes that no
// input separates from the definition's (shared_storm): the searches for a
// witness, drawn and aimed, stop at the proof's work bound (4000 drawn
// trials an element at full cost ran for over nine minutes), and the
// solver's one query out of its limit leaves the rest unasked.
TEST(WitnessSearch, StopsAtTheWorkBound) {
  if (!smt::built_with(smt::Solver::z3)) GTEST_SKIP() << "built without z3";
  const catalog::Kernel& k = *catalog::find("copy_32");
  const std::string lib = std::string(PROVER_WRONG_DIR) + "/shared_storm/copy_32.so";
  const Proof p = prove(k, lib);
  ASSERT_EQ(p.verdict, Verdict::cannot_prove) << p.why;
  smt::Options o;
  o.solvers = {smt::Solver::z3};
  o.limits = {100, 1024};
  const smt::Confirmation c = smt::confirm(k, lib, p, o);
  EXPECT_FALSE(c.witness);
  EXPECT_EQ(c.solver[0].answer, smt::Answer::unknown) << c.solver[0].why;
}

}  // namespace
}  // namespace kp::prover
