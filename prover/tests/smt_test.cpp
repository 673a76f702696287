// The solvers' encodings held against the processor: each operation the
// queries write, on inputs where x86 departs from the floating-point
// theory's idealisation (NaN payloads and their order, the default NaN,
// signed zeros, maxss/minss operand order, cvttss2si's 0x80000000), run
// natively and asked of each solver with the inputs held at those bits. A
// wrong encoding is refuted where the processor's bits are asked, or
// confirmed where they are not.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include <bit>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "prover/tests/solver_tests.h"
#include "prover/prove.h"
#include "prover/smt/cuts.h"
#include "prover/smt/query.h"
#include "prover/smt/solvers.h"
#include "prover/term.h"

namespace kp::prover {
namespace {

using smt::Answer;

// The processor's instruction on two floats' bits, a as the destination.
#define KP_NATIVE(NAME, INSN)                                       \
  std::uint32_t NAME(std::uint32_t a, std::uint32_t b) {            \
    float x = std::bit_cast<float>(a), y = std::bit_cast<float>(b); \
    asm(INSN " %1, %0" : "+x"(x) : "x"(y));                         \
    return std::bit_cast<std::uint32_t>(x);                         \
  }
KP_NATIVE(n_add, "addss")
KP_NATIVE(n_sub, "subss")
KP_NATIVE(n_mul, "mulss")
KP_NATIVE(n_div, "divss")
KP_NATIVE(n_max, "maxss")
KP_NATIVE(n_min, "minss")
KP_NATIVE(n_cmplt, "cmpltss")
KP_NATIVE(n_cmple, "cmpless")
KP_NATIVE(n_cmpeq, "cmpeqss")
KP_NATIVE(n_cmpunord, "cmpunordss")
#undef KP_NATIVE

std::uint32_t n_sqrt(std::uint32_t a, std::uint32_t) {
  float x = std::bit_cast<float>(a), r = 0;
  asm("sqrtss %1, %0" : "+x"(r) : "x"(x));
  return std::bit_cast<std::uint32_t>(r);
}
std::uint32_t n_ftoi(std::uint32_t a, std::uint32_t) {
  std::int32_t i;
  asm("cvttss2si %1, %0" : "=r"(i) : "x"(std::bit_cast<float>(a)));
  return static_cast<std::uint32_t>(i);
}
std::uint32_t n_itof(std::uint32_t a, std::uint32_t) {
  float f;
  asm("cvtsi2ss %1, %0" : "=x"(f) : "r"(static_cast<std::int32_t>(a)));
  return std::bit_cast<std::uint32_t>(f);
}

struct Operation {
  const char* name;
  std::function<std::uint32_t(std::uint32_t, std::uint32_t)> native;
  std::function<TermId(Terms&, TermId, TermId)> term;  // as the executor builds it
  bool unary = false;
};

TermId mask(Terms& t, TermId p) { return t.select(p, t.f32(0xFFFFFFFF), t.f32(0)); }

const std::vector<Operation>& operations() {
  static const std::vector<Operation> ops = {
      {"addss", n_add, [](Terms& t, TermId a, TermId b) { return t.fadd(a, b); }},
      {"subss", n_sub, [](Terms& t, TermId a, TermId b) { return t.fsub(a, b); }},
      {"mulss", n_mul, [](Terms& t, TermId a, TermId b) { return t.fmul(a, b); }},
      {"divss", n_div, [](Terms& t, TermId a, TermId b) { return t.fdiv(a, b); }},
      {"sqrtss", n_sqrt, [](Terms& t, TermId a, TermId) { return t.fsqrt(a); }, true},
      {"maxss", n_max, [](Terms& t, TermId a, TermId b) { return t.fmax(a, b); }},
      {"minss", n_min, [](Terms& t, TermId a, TermId b) { return t.fmin(a, b); }},
      {"cmpltss", n_cmplt, [](Terms& t, TermId a, TermId b) { return mask(t, t.flt(a, b)); }},
      {"cmpless", n_cmple, [](Terms& t, TermId a, TermId b) { return mask(t, t.fle(a, b)); }},
      {"cmpeqss", n_cmpeq, [](Terms& t, TermId a, TermId b) { return mask(t, t.feq(a, b)); }},
      {"cmpunordss", n_cmpunord, [](Terms& t, TermId a, TermId b) { return mask(t, t.funordered(a, b)); }},
      {"cvttss2si", n_ftoi, [](Terms& t, TermId a, TermId) { return t.ftoi(a); }, true},
      {"cvtsi2ss", n_itof, [](Terms& t, TermId a, TermId) { return t.itof(a); }, true},
  };
  return ops;
}

// Where x86 and the theory part: NaNs of both signs with payloads, quiet
// and signalling; zeros of both signs; infinities; subnormals; the
// conversions' edges; and plain numbers.
constexpr std::uint32_t kValues[] = {0x00000000, 0x80000000, 0x3F800000, 0xC0400000, 0x7F800000,
                                     0xFF800000, 0xFFC00000, 0x7FA12345, 0xFFC54321, 0x807FFFFF,
                                     0x4F000000, 0xCF000000, 0xCF000001, 0x7F7FFFFF, 0x00000007};

struct Case {
  std::string what;
  smt::Query query;
  bool truthful;  // the query asks the processor's bits (confirmed) or other bits (refuted)
};

// For each operation and pair of values, two queries: the term equals the
// processor's bits (must be confirmed), and equals them with bit 0 flipped
// (must be refuted: for a NaN, another payload). Both operands are inputs
// held at their bits, or one is a constant in the term, whose NaN test the
// query writes as known.
std::vector<Case> cases() {
  std::vector<Case> out;
  static const char* const kHeld[] = {"", " (a constant)", " (b constant)"};
  for (const Operation& op : operations()) {
    for (std::uint32_t a : kValues) {
      for (std::uint32_t b : kValues) {
        if (op.unary && b != kValues[0]) break;
        // Constants matter where the query writes a NaN's choice or a value from them.
        const std::string_view kind = std::string_view(op.name).substr(0, 3);
        const bool arithmetic = kind != "cmp" && kind != "cvt";
        for (int held = 0; held < 3; ++held) {
          if ((op.unary || !arithmetic) && held >= 2) break;
          if (!arithmetic && held == 1) continue;
          Terms t;
          t.set_raw(true);
          const TermId x = held & 1 ? t.f32(a) : t.input(1, 0, 32),
                       y = held & 2 ? t.f32(b) : t.input(1, 1, 32);
          const TermId got = op.term(t, x, y);
          const std::uint32_t want = op.native(a, b);
          const smt::Fixed fixed{{{1, 0}, a}, {{1, 1}, b}};
          char what[96];
          std::snprintf(what, sizeof what, "%s 0x%08X, 0x%08X -> 0x%08X%s", op.name, a, b, want, kHeld[held]);
          for (std::uint32_t flip : {0u, 1u}) {
            const TermId c = t.f32(want ^ flip);
            out.push_back({what + std::string(flip ? " (flipped)" : ""),
                           smt::write(t, {1, 2, got, c, false}, fixed), flip == 0});
          }
        }
      }
    }
  }
  return out;
}

class Solvers : public ::testing::TestWithParam<smt::Solver> {};

TEST_P(Solvers, EachOperationGivesTheProcessorsBits) {
  if (!smt::built_with(GetParam())) GTEST_SKIP() << "built without " << smt::name(GetParam());
  const std::vector<Case> all = cases();
  std::vector<const smt::Query*> qs;
  for (const Case& c : all) qs.push_back(&c.query);
  const std::vector<smt::Batch> b = smt::check({GetParam()}, qs, {20000, 2048});
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(b[0].results[i].answer, all[i].truthful ? Answer::confirmed : Answer::refuted)
        << smt::name(GetParam()) << ": " << all[i].what << " " << b[0].results[i].why;
  }
}

// A NaN-open element is compared by its IEEE values: for every pair of
// bits that must hold exactly when the bits are the same or both are NaNs
// (so +0.0 and -0.0 stay apart, and a NaN never equals a number).
TEST_P(Solvers, NanOpenIsTheSameBitsOrBothNans) {
  if (!smt::built_with(GetParam())) GTEST_SKIP() << "built without " << smt::name(GetParam());
  const auto nan = [](std::uint32_t v) { return (v & 0x7FFFFFFFu) > 0x7F800000u; };
  std::vector<smt::Query> qs;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (std::uint32_t a : kValues) {
    for (std::uint32_t b : {a, a ^ 1u, a ^ 0x80000000u, a ^ 0x00400000u, 0x7F800001u, 0x80000000u}) {
      Terms t;
      t.set_raw(true);
      const TermId x = t.input(1, 0, 32), y = t.input(1, 1, 32);
      qs.push_back(smt::write(t, {1, 2, x, y, true}, {{{1, 0}, a}, {{1, 1}, b}}));
      pairs.push_back({a, b});
    }
  }
  std::vector<const smt::Query*> ptrs;
  for (const smt::Query& q : qs) ptrs.push_back(&q);
  const std::vector<smt::Batch> got = smt::check({GetParam()}, ptrs, {20000, 2048});
  for (std::size_t i = 0; i < qs.size(); ++i) {
    const auto [a, b] = pairs[i];
    const bool same = a == b || (nan(a) && nan(b));
    EXPECT_EQ(got[0].results[i].answer, same ? Answer::confirmed : Answer::refuted)
        << smt::name(GetParam()) << std::hex << ": 0x" << a << " vs 0x" << b;
  }
}

// What the queries write once for several terms (one term for one text, a
// sum's or product's value for both operand orders, a constant operand's
// NaN test as known) against the terms' own evaluation: a random program
// over two inputs held at special bits is built twice, the second time
// with sums' and products' operands swapped at random and an input written
// as the constant it is held at. Asked exact and NaN-open, each solver must
// confirm exactly where the two evaluate alike.
TEST_P(Solvers, WhatIsWrittenOnceIsWhatTheTermsEvaluate) {
  if (!smt::built_with(GetParam())) GTEST_SKIP() << "built without " << smt::name(GetParam());
  std::mt19937_64 rng(28);
  const auto any = [&] { return kValues[rng() % std::size(kValues)]; };
  const auto nan = [](std::uint64_t v) { return (v & 0x7FFFFFFFu) > 0x7F800000u; };
  std::vector<smt::Query> qs;
  std::vector<std::pair<bool, std::string>> want;
  for (int n = 0; n < 120; ++n) {
    Terms t;
    t.set_raw(true);
    const std::uint32_t a = any(), b = any(), k = any();
    struct Step {
      int op;
      std::size_t i, j, swap;
    };
    std::vector<Step> program;
    for (std::size_t m = 0; m < 6; ++m)
      program.push_back({int(rng() % 10), rng() % (m + 3), rng() % (m + 3), rng() % 2});
    const auto build = [&](bool other) {
      std::vector<TermId> v = {other ? t.f32(a) : t.input(1, 0, 32), t.input(1, 1, 32), t.f32(k)};
      for (const Step& s : program) {
        TermId x = v[s.i], y = v[s.j];
        if (other && s.swap) std::swap(x, y);
        switch (s.op) {
          case 0: v.push_back(t.fadd(x, y)); break;
          case 1: v.push_back(t.fmul(x, y)); break;
          case 2: v.push_back(other && s.swap ? t.fsub(y, x) : t.fsub(x, y)); break;
          case 3: v.push_back(other && s.swap ? t.fdiv(y, x) : t.fdiv(x, y)); break;
          case 4: v.push_back(t.fsqrt(x)); break;
          case 5: v.push_back(other && s.swap ? t.fmax(y, x) : t.fmax(x, y)); break;
          case 6: v.push_back(t.fneg(x)); break;
          case 7: v.push_back(t.select(t.flt(x, y), x, t.fadd(y, t.f32(k)))); break;
          case 8: v.push_back(t.bxor(x, t.f32(k))); break;
          default: v.push_back(t.itof(t.ftoi(x))); break;
        }
      }
      return v.back();
    };
    const TermId l = build(false), d = build(true);
    const LeafBits held = [&](std::uint32_t, std::uint32_t e) -> std::uint64_t { return e == 0 ? a : b; };
    const std::uint64_t lb = evaluate(t, l, held), db = evaluate(t, d, held);
    for (bool open : {false, true}) {
      qs.push_back(smt::write(t, {1, 2, l, d, open}, {{{1, 0}, a}, {{1, 1}, b}}));
      char what[120];
      std::snprintf(what, sizeof what, "program %d (%s): 0x%08llX vs 0x%08llX", n, open ? "open" : "exact",
                    static_cast<unsigned long long>(lb), static_cast<unsigned long long>(db));
      want.push_back({lb == db || (open && nan(lb) && nan(db)), what});
    }
  }
  std::vector<const smt::Query*> ptrs;
  for (const smt::Query& q : qs) ptrs.push_back(&q);
  const std::vector<smt::Batch> got = smt::check({GetParam()}, ptrs, {20000, 2048});
  for (std::size_t i = 0; i < qs.size(); ++i) {
    EXPECT_EQ(got[0].results[i].answer, want[i].first ? Answer::confirmed : Answer::refuted)
        << smt::name(GetParam()) << ": " << want[i].second << " " << got[0].results[i].why;
  }
}

// Known answers with free inputs: the operand order of a sum shows only in
// the NaN bits, which the open relation allows and the exact one does not;
// maxss's order shows on zeros and NaNs. Each refutation's model is held
// against the processor: the two orders give other bits there.
TEST_P(Solvers, OperandOrderShowsOnlyWhereTheProcessorShowsIt) {
  if (!smt::built_with(GetParam())) GTEST_SKIP() << "built without " << smt::name(GetParam());
  struct Known {
    const char* what;
    std::function<std::uint32_t(std::uint32_t, std::uint32_t)> native;
    std::function<TermId(Terms&, TermId, TermId)> term;
    bool open;
    Answer want;
  };
  const std::vector<Known> known = {
      {"a + b vs b + a, exact", n_add, [](Terms& t, TermId a, TermId b) { return t.fadd(a, b); }, false,
       Answer::refuted},
      {"a + b vs b + a, NaN bits open", n_add, [](Terms& t, TermId a, TermId b) { return t.fadd(a, b); },
       true, Answer::confirmed},
      {"a * b vs b * a, exact", n_mul, [](Terms& t, TermId a, TermId b) { return t.fmul(a, b); }, false,
       Answer::refuted},
      {"max(a, b) vs max(b, a), NaN bits open", n_max,
       [](Terms& t, TermId a, TermId b) { return t.fmax(a, b); }, true, Answer::refuted},
      {"min(a, b) vs min(b, a), NaN bits open", n_min,
       [](Terms& t, TermId a, TermId b) { return t.fmin(a, b); }, true, Answer::refuted},
  };
  for (const Known& k : known) {
    Terms t;
    t.set_raw(true);
    const TermId x = t.input(1, 0, 32), y = t.input(1, 1, 32);
    const smt::Query q = smt::write(t, {1, 2, k.term(t, x, y), k.term(t, y, x), k.open});
    const smt::Result r = smt::check({GetParam()}, {&q}, {20000, 2048})[0].results[0];
    ASSERT_EQ(r.answer, k.want) << smt::name(GetParam()) << ": " << k.what << " " << r.why;
    if (r.answer != Answer::refuted) continue;
    ASSERT_EQ(r.model.size(), 2u);
    std::uint32_t a = 0, b = 0;
    for (std::size_t i = 0; i < 2; ++i)
      (q.inputs[i].element == 0 ? a : b) = static_cast<std::uint32_t>(r.model[i]);
    const std::uint32_t ab = k.native(a, b), ba = k.native(b, a);
    const bool nans = (ab & 0x7FFFFFFF) > 0x7F800000 && (ba & 0x7FFFFFFF) > 0x7F800000;
    EXPECT_TRUE(ab != ba && !(k.open && nans))
        << k.what << ": the model 0x" << std::hex << a << ", 0x" << b << " gives the same on the processor";
  }
}

}  // namespace
}  // namespace kp::prover

namespace kp::prover {
namespace {

using solver_tests::run;

using solver_tests::both_built;

// The wrong libraries of the prover's tests: each "differs" comes with a
// witness that the library itself shows (replayed in kpack prove, and again
// here through the kpack call line it prints); the correct ones written
// unlike the pack's are confirmed by both solvers. Two whose terms hold
// where the host put the buffers (slot_order, far_order) differ only for
// placements a call does not choose: their solvers' witnesses do not
// reproduce and they are "cannot prove", saying why.
TEST(SolversOnWrongLibraries, EachDifferenceHasAWitnessTheLibraryShows) {
  if (!both_built()) GTEST_SKIP() << "built without both solvers";
  struct Row {
    const char* dir;
    const char* kernel;
    const char* verdict;
    const char* why = "does not control";  // cannot prove: what the report says
  };
  const Row rows[] = {
      {"regrouped_fold", "dot_40", "differs"},
      {"dropped_start", "colsum_32x40", "differs"},
      {"tree_sum", "colsum_32x40", "differs"},
      {"swapped_max", "rowpeak_32x40", "differs"},
      {"ulp_off", "scale_1", "differs"},
      {"data_branch", "unitfold_1", "differs"},
      {"plain_copy", "unitfold_1", "differs"},
      {"half_word", "copy_1", "differs"},
      {"stack_order", "copy_1", "differs"},
      {"slot_order", "copy_1", "cannot prove"},
      {"far_order", "copy_1", "cannot prove"},
      {"stack_order_ok", "copy_1", "proven"},
      {"other_order", "plus_1", "proven"},
      {"branchy_select", "below3_1", "proven"},
      // Aimed at the solvers' own shortcuts: a library sub-term equal to the
      // definition's on every drawn input but one (a cut the solvers must
      // refute); NaN-open elements compared by value, where +0.0 is not
      // -0.0 and a number is not a NaN, but any NaN is any other; and a
      // constant operand's NaN test written as known, on an exact slot.
      {"one_pattern", "scale_1", "differs"},
      {"plus_zero", "scale_1", "differs"},
      {"nan_to_zero", "scale_1", "differs"},
      {"other_nan", "scale_1", "proven"},
      {"snan_through", "scale_1", "proven"},
      {"exact_nan", "unitfold_1", "differs"},
      {"exact_swapped", "unitfold_1", "proven"},
      // A status left as the caller's eax: refused as such, where the run
      // without rewriting once ended kpack at that unwritten value.
      {"status_unset", "incf_1", "cannot prove", "returns a status that is not 0"},
      // Correct, but deeper than any term without the rules: the terms
      // built with them are not the solvers' to check.
      {"deep_unrewritten", "incf_1", "cannot prove",
       "the run without rewriting stopped: a value more than 6000"},
  };
  for (const Row& r : rows) {
    const std::string dir = std::string(PROVER_WRONG_DIR) + "/" + r.dir;
    const std::string out =
        run(std::string(KPACK_EXE) + " prove --json --solvers z3,cvc5 --dir " + dir + " --only " + r.kernel);
    const nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.dir << ": " << out;
    const nlohmann::json& k = j["kernels"][0];
    EXPECT_EQ(k["verdict"], r.verdict) << r.dir << ": " << k.dump();
    if (std::string(r.verdict) == "proven") {
      EXPECT_EQ(k["solvers"]["z3"], "confirmed") << r.dir;
      EXPECT_EQ(k["solvers"]["cvc5"], "confirmed") << r.dir;
    }
    if (std::string(r.verdict) == "cannot prove") {
      const std::string why = k.contains("why_together") ? k["why_together"] : k["why"];
      EXPECT_NE(why.find(r.why), std::string::npos) << k.dump();
    }
    if (std::string(r.verdict) != "differs") continue;
    ASSERT_TRUE(k.contains("witness") && k.contains("call")) << r.dir << ": " << k.dump();
    EXPECT_NE(k["library_bits"], k["definition_bits"]) << r.dir;
    std::string call = std::string(KPACK_EXE) + " call --dir " + dir;
    for (const auto& arg : k["call"]) call += " " + arg.get<std::string>();
    const std::string shown = run(call);
    const std::string element = k["witness_element"].get<std::string>();
    std::string bits = k["library_bits"].get<std::string>();
    EXPECT_NE(shown.find(element + " = "), std::string::npos) << r.dir << ": " << shown;
    // kpack call prints each element's bits in its own words; the bits must be among them.
    for (char& c : bits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string upper = shown;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string digits = bits.substr(2);
    EXPECT_NE(upper.find(std::string(8 - std::min<std::size_t>(8, digits.size()), '0') + digits),
              std::string::npos)
        << r.dir << ": " << bits << " not in " << shown;
  }
}

// Libraries aimed at the cut search, each correct: many candidates at once,
// each out of its limit (mba_wide), or each writing one long chain
// (cut_storm). The check must end within a few limits per kernel, saying
// which limit it met, and stay within its memory (kpack runs here under a
// 1 GiB address space of its own, where the second once took 2.6 GiB).
TEST(SolversOnHostileLibraries, TheCutSearchEndsWithinItsLimits) {
  if (!both_built()) GTEST_SKIP() << "built without both solvers";
  for (const char* dir : {"mba_wide", "cut_storm"}) {
    const std::string out = run("ulimit -S -v 1048576; " + std::string(KPACK_EXE) +
                                " prove --json --solvers z3,cvc5 --only copy_32 --dir " +
                                std::string(PROVER_WRONG_DIR) + "/" + dir);
    const nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << dir << ": " << out;
    const nlohmann::json& k = j["kernels"][0];
    if (k["verdict"] == "proven") continue;  // a fast machine may confirm cut_storm's elements
    EXPECT_EQ(k["verdict"], "cannot prove") << dir << ": " << k.dump();
    bool limit = false;
    for (const char* s : {"z3", "cvc5"})
      limit =
          limit || k["solver_figures"][s]["why"].get<std::string>().find("solver limit") != std::string::npos;
    EXPECT_TRUE(limit) << dir << ": " << k.dump();
  }
}

// The whole pack is confirmed by both solvers; where the library computes
// a value otherwise than its definition (gapsq_32a's mask selects,
// decay_1's sign flip by an addition), only through cut points each solver
// proved itself, and no kernel meets a limit.
TEST(SolversOnThePack, CorrectLibrariesAreConfirmedByBoth) {
  if (!both_built()) GTEST_SKIP() << "built without both solvers";
  const std::string out =
      run(std::string(KPACK_EXE) + " prove --json --solvers z3,cvc5 --dir " PROVER_PACK_DIR);
  const nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << out;
  ASSERT_EQ(j["kernels"].size(), 33u);
  for (const auto& k : j["kernels"]) {
    EXPECT_EQ(k["verdict"], "proven") << k.dump();
    for (const char* s : {"z3", "cvc5"}) {
      EXPECT_EQ(k["solvers"][s], "confirmed") << k["kernel"];
      const bool cut = k["kernel"] == "gapsq_32a" || k["kernel"] == "decay_1";
      if (cut) {
        EXPECT_GT(k["solver_figures"][s]["cuts"].get<int>(), 0) << k["kernel"] << " " << s;
      }
    }
  }
}

}  // namespace
}  // namespace kp::prover

namespace kp::prover {
namespace {

// Cut points rest on the solver, not on the draws that suggest them: a
// library sub-term that agrees with the definition's on every draw but one
// input in 2^32 is no cut (and the element is refuted, with that input),
// one equal for every input written otherwise (the sign bit added, not
// flipped) is.
TEST_P(Solvers, ACutPointIsOnlyWhatTheSolverProves) {
  if (!smt::built_with(GetParam())) GTEST_SKIP() << "built without " << smt::name(GetParam());
  Terms t;
  t.set_raw(true);
  const TermId x = t.input(1, 0, 32), one = t.f32(0x3F800000), two = t.f32(0x40000000);
  const TermId near = t.select(t.ieq(x, t.f32(0x4B3C2D1E)), t.f32(0), t.fadd(x, one));
  const TermId added = t.add(x, t.f32(0x80000000)), flipped = t.bxor(x, t.f32(0x80000000));
  const std::vector<Obligation> elements = {{2, 0, t.fmul(near, two), t.fmul(t.fadd(x, one), two), false},
                                            {2, 1, t.fmul(added, two), t.fmul(flipped, two), false}};
  smt::CutFigures fig;
  const std::array<smt::Cuts, 2> cuts = smt::find_cuts(t, elements, {GetParam()}, {10000, 1024}, fig);
  const smt::Cuts& mine = cuts[static_cast<int>(GetParam())];
  EXPECT_EQ(fig.candidates, 4u);  // each pair, and the two products above them
  EXPECT_EQ(mine.count(near), 0u);
  ASSERT_EQ(mine.count(added), 1u);
  EXPECT_EQ(mine.at(added), flipped);
  const smt::Query wrong = smt::write(t, elements[0], {}, false, mine),
                   right = smt::write(t, elements[1], {}, false, mine);
  EXPECT_TRUE(right.same);
  const std::vector<smt::Batch> b = smt::check({GetParam()}, {&wrong, &right}, {10000, 1024});
  ASSERT_EQ(b[0].results[0].answer, Answer::refuted);
  EXPECT_EQ(b[0].results[0].model, std::vector<std::uint64_t>{0x4B3C2D1E});
  EXPECT_EQ(b[0].results[1].answer, Answer::confirmed);
}

// A solver's child ends with the process that asked: one killed while a
// solver works on a hard query (x*y - ((x|y)*(x&y) + (x&~y)*(~x&y)) + x is
// x, for y = x ^ K, which neither solver shows within seconds) leaves no
// solver running on to its limit.
TEST_P(Solvers, ASolversChildEndsWithItsParent) {
  if (!smt::built_with(GetParam())) GTEST_SKIP() << "built without " << smt::name(GetParam());
  Terms t;
  t.set_raw(true);
  const TermId x = t.input(1, 0, 32), y = t.bxor(x, t.f32(0x5A3C96E1)), ones = t.f32(0xFFFFFFFF);
  const TermId m =
      t.add(t.mul(t.bor(x, y), t.band(x, y)), t.mul(t.band(x, t.bxor(y, ones)), t.band(t.bxor(x, ones), y)));
  const smt::Query hard = smt::write(t, {1, 2, t.add(t.sub(t.mul(x, y), m), x), x, false});
  // Orphans come to this process (not to init, which reaps when it will),
  // so that one dead is reaped here and one alive is seen.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t asker = ::fork();
  ASSERT_GE(asker, 0);
  if (asker == 0) {
    ::setpgid(0, 0);
    smt::check({GetParam()}, {&hard}, {60000, 1024});
    _exit(0);
  }
  ::setpgid(asker, asker);
  ::usleep(1000000);  // its child is asking by now
  ::kill(asker, SIGKILL);
  ::waitpid(asker, nullptr, 0);
  bool gone = false;
  for (int i = 0; i < 40 && !gone; ++i) {
    while (::waitpid(-asker, nullptr, WNOHANG) > 0) {
    }
    gone = ::kill(-asker, 0) != 0 && errno == ESRCH;
    if (!gone) ::usleep(50000);
  }
  ::kill(-asker, SIGKILL);
  while (::waitpid(-asker, nullptr, 0) > 0) {
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_TRUE(gone) << smt::name(GetParam()) << "'s child outlived the process that asked";
}

// A query out of its limit is "unknown (solver limit)", and the rest of the
// batch is not asked: never a hang.
TEST_P(Solvers, AQueryOutOfItsLimitIsUnknown) {
  if (!smt::built_with(GetParam())) GTEST_SKIP() << "built without " << smt::name(GetParam());
  const catalog::Kernel* k = catalog::find("dot_40");
  ASSERT_NE(k, nullptr);
  const RawTerms raw = raw_terms(*k, std::string(PROVER_PACK_DIR) + "/dot_40.so");
  ASSERT_TRUE(raw.why.empty()) << raw.why;
  // Bit for bit (its NaN bits are open, where the two sides share their
  // values' terms and the query is trivial), so the solver must work.
  Obligation exact = raw.elements.at(0);
  exact.nan_open = false;
  const smt::Query whole = smt::write(raw.terms, exact);
  const std::vector<smt::Batch> b = smt::check({GetParam()}, {&whole, &whole, &whole}, {1, 1024});
  EXPECT_EQ(b[0].results[0].answer, Answer::unknown);
  EXPECT_EQ(b[0].results[0].why.rfind("solver limit", 0), 0u) << b[0].results[0].why;
  EXPECT_EQ(b[0].results[2].answer, Answer::unknown);
}

}  // namespace
}  // namespace kp::prover

namespace kp::prover {
namespace {
INSTANTIATE_TEST_SUITE_P(Both, Solvers, ::testing::ValuesIn(smt::kSolvers),
                         [](const auto& info) { return std::string(smt::name(info.param)); });
}  // namespace
}  // namespace kp::prover
