// Each rewrite rule of the prover against the processor's own instructions:
// the rewritten term, evaluated, gives the bits the instruction sequence it
// stands for gives, for every 32-bit input.
#include <gtest/gtest.h>
#include <xmmintrin.h>
#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "models/float_context.h"
#include "prover/term.h"

namespace kp::prover {
namespace {

using Float = models::FloatContext;

// Calls check(x) for every 32-bit x on all cores; returns the first x for
// which it is false, or none.
std::optional<std::uint32_t> sweep(const std::function<bool(std::uint32_t)>& check) {
  const unsigned n = std::max(1u, std::min(std::thread::hardware_concurrency(), 8u));
  std::atomic<std::uint64_t> first{~0ull};
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < n; ++w) {
    pool.emplace_back([&, w] {
      const std::uint64_t lo = (std::uint64_t{1} << 32) * w / n, hi = (std::uint64_t{1} << 32) * (w + 1) / n;
      for (std::uint64_t x = lo; x < hi; ++x) {
        if (!check(static_cast<std::uint32_t>(x))) {
          std::uint64_t cur = first.load();
          while (x < cur && !first.compare_exchange_weak(cur, x)) {
          }
          return;
        }
        if ((x & 0xFFFFF) == 0 && first.load() != ~0ull) return;
      }
    });
  }
  for (auto& t : pool) t.join();
  if (first.load() == ~0ull) return std::nullopt;
  return static_cast<std::uint32_t>(first.load());
}

std::uint32_t bits(__m128 v) { return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_castps_si128(v))); }
__m128 vec(std::uint32_t x) { return _mm_castsi128_ps(_mm_cvtsi32_si128(static_cast<int>(x))); }

// Values the second operand of two-operand rules runs over.
constexpr std::uint32_t kOthers[] = {
    0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x00000001, 0x807FFFFF, 0x7F7FFFFF,
    0xFF7FFFFF, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00001, 0x7F800001, 0x40400000};

// The evaluator is slow beside one instruction: the rewritten term is
// evaluated at every 1024th input, the instructions at all of them.
bool sampled(std::uint32_t x) { return (x & 0x3FF) == 0; }

// One input leaf, and a term over it evaluated at x.
struct Unary {
  Terms t;
  TermId in = t.input(1, 0, 32);
  std::uint64_t at(TermId term, std::uint32_t x) const {
    return evaluate(t, term, [x](std::uint32_t, std::uint32_t) { return x; });
  }
};

TEST(Rules, XorOfARegisterWithItselfIsPositiveZero) {
  EXPECT_FALSE(sweep([](std::uint32_t x) {
    const __m128 v = vec(x);
    return bits(_mm_xor_ps(v, v)) == 0 && _mm_cvtsi128_si32(_mm_xor_si128(_mm_castps_si128(v), _mm_castps_si128(v))) == 0;
  }));
}

TEST(Rules, SignBitXorAndAddAreTheDefinitionsNegation) {
  Unary u;
  const TermId by_xor = u.t.bxor(u.in, u.t.f32(0x80000000));
  ASSERT_EQ(u.t.add(u.in, u.t.f32(0x80000000)), by_xor);
  ASSERT_EQ(u.t.fneg(u.in), by_xor);
  EXPECT_FALSE(sweep([&](std::uint32_t x) {
    std::uint32_t added = x;
    asm("addl $0x80000000, %0" : "+r"(added) : : "cc");
    const std::uint32_t xored = bits(_mm_xor_ps(vec(x), vec(0x80000000)));
    const std::uint32_t negated = std::bit_cast<std::uint32_t>(-Float::k(x));
    return added == xored && xored == negated && (!sampled(x) || u.at(by_xor, x) == xored);
  }));
}

TEST(Rules, CompareMaskAndAndNotOrIsTheSelection) {
  // p is x == y for y in kOthers; the machine's idiom against select(p, x, ~x).
  for (std::uint32_t y : kOthers) {
    Terms t;
    const TermId a = t.input(1, 0, 32), b = t.input(2, 0, 32);
    const TermId p = t.feq(a, t.f32(y));
    const TermId m = t.select(p, t.f32(0xFFFFFFFF), t.f32(0));
    const TermId rewritten = t.bor(t.band(m, a), t.band(t.bxor(m, t.f32(0xFFFFFFFF)), b));
    ASSERT_EQ(rewritten, t.select(p, a, b));
    EXPECT_FALSE(sweep([&](std::uint32_t x) {
      const std::uint32_t other = ~x;
      const __m128 mask = _mm_cmpeq_ps(vec(x), vec(y));
      const std::uint32_t hw = bits(_mm_or_ps(_mm_and_ps(mask, vec(x)), _mm_andnot_ps(mask, vec(other))));
      const bool term = !sampled(x) || hw == evaluate(t, rewritten, [&](std::uint32_t s, std::uint32_t) {
                                           return s == 1 ? x : other;
                                         });
      return term && hw == std::bit_cast<std::uint32_t>(Float::select(Float::k(x) == Float::k(y), Float::k(x), Float::k(other)));
    })) << std::hex << y;
  }
}

TEST(Rules, AdditionAndProductWithANonNanConstantCommute) {
  for (std::uint32_t c : kOthers) {
    if ((c & 0x7FFFFFFF) > 0x7F800000) continue;  // NaN constants are never moved
    EXPECT_FALSE(sweep([c](std::uint32_t x) {
      __m128 a = vec(c), b = vec(x);
      __m128 p = vec(c), q = vec(x);
      asm("addss %1, %0" : "+x"(a) : "x"(b));  // c + x
      asm("addss %1, %0" : "+x"(b) : "x"(vec(c)));  // x + c
      asm("mulss %1, %0" : "+x"(p) : "x"(q));
      asm("mulss %1, %0" : "+x"(q) : "x"(vec(c)));
      return bits(a) == bits(b) && bits(p) == bits(q);
    })) << std::hex << c;
  }
}

TEST(Rules, MaxAndMinReturnTheSecondOperandOnNanOrZeros) {
  for (std::uint32_t y : kOthers) {
    Terms t;
    const TermId a = t.input(1, 0, 32), b = t.f32(y);
    const TermId mx = t.fmax(a, b), mn = t.fmin(a, b);
    EXPECT_FALSE(sweep([&](std::uint32_t x) {
      const auto leaf = [x](std::uint32_t, std::uint32_t) { return x; };
      const std::uint32_t hmax = bits(_mm_max_ss(vec(x), vec(y))), hmin = bits(_mm_min_ss(vec(x), vec(y)));
      // fmax(a, b) = b < a ? a : b; fmin(a, b) = a < b ? a : b.
      const float a = Float::k(x), b = Float::k(y);
      const bool formula = hmax == (b < a ? x : y) && hmin == (a < b ? x : y);
      return formula && (!sampled(x) || (hmax == evaluate(t, mx, leaf) && hmin == evaluate(t, mn, leaf)));
    })) << std::hex << y;
  }
}

// comiss x, y and then setcc, against the predicate the prover gives cc
// (and that predicate written with the definitions' ordered comparisons).
template <class Asm>
void flags_rule(const char* name, Asm setcc, TermId (*pred)(Terms&, TermId, TermId), bool (*meaning)(float, float)) {
  for (std::uint32_t y : kOthers) {
    Terms t;
    const TermId x = t.input(1, 0, 32);
    const TermId p = pred(t, x, t.f32(y));
    EXPECT_FALSE(sweep([&](std::uint32_t v) {
      const std::uint64_t hw = setcc(v, y);
      return hw == meaning(Float::k(v), Float::k(y)) &&
             (!sampled(v) || hw == evaluate(t, p, [v](std::uint32_t, std::uint32_t) { return v; }));
    })) << name << " " << std::hex << y;
  }
}

#define KP_SETCC(CC)                                                                      \
  [](std::uint32_t a, std::uint32_t b) -> std::uint64_t {                                 \
    unsigned char r;                                                                      \
    asm("comiss %2, %1\n\tset" #CC " %0" : "=q"(r) : "x"(vec(a)), "x"(vec(b)) : "cc");    \
    return r;                                                                             \
  }

TEST(Rules, ComissFlagsAreOrderedComparisons) {
  flags_rule("a", KP_SETCC(a), [](Terms& t, TermId x, TermId y) { return t.flt(y, x); },
             [](float x, float y) { return y < x; });
  flags_rule("ae", KP_SETCC(ae), [](Terms& t, TermId x, TermId y) { return t.fle(y, x); },
             [](float x, float y) { return y <= x; });
  flags_rule("b", KP_SETCC(b), [](Terms& t, TermId x, TermId y) { return t.lnot(t.fle(y, x)); },
             [](float x, float y) { return !(y <= x); });
  flags_rule("be", KP_SETCC(be), [](Terms& t, TermId x, TermId y) { return t.lnot(t.flt(y, x)); },
             [](float x, float y) { return !(y < x); });
  flags_rule("e", KP_SETCC(e), [](Terms& t, TermId x, TermId y) { return t.lor(t.feq(x, y), t.fun(x, y)); },
             [](float x, float y) { return x == y || x != x || y != y; });
  flags_rule("p", KP_SETCC(p), [](Terms& t, TermId x, TermId y) { return t.fun(x, y); },
             [](float x, float y) { return x != x || y != y; });
}

TEST(Rules, ConversionsAreTheDefinitionsConversions) {
  Unary u;
  const TermId to_int = u.t.ftoi(u.in), to_float = u.t.itof(u.in);
  EXPECT_FALSE(sweep([&](std::uint32_t x) {
    const auto i = static_cast<std::uint32_t>(Float::to_int(Float::k(x)));
    const auto f = std::bit_cast<std::uint32_t>(Float::to_float(static_cast<std::int32_t>(x)));
    return (!sampled(x) || (u.at(to_int, x) == i && u.at(to_float, x) == f)) &&
           static_cast<std::uint32_t>(_mm_cvttss_si32(vec(x))) == i &&
           bits(_mm_cvtsi32_ss(_mm_setzero_ps(), static_cast<int>(x))) == f;
  }));
}

}  // namespace
}  // namespace kp::prover
