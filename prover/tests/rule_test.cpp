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
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "models/float_context.h"
#include "prover/term.h"
#include "tests/all_threads.h"

namespace kp::prover {
namespace {

using Float = models::FloatContext;

// Calls check(x) for every 32-bit x of this process's shard (all of them
// unless KERNELPACK_TEST_SHARD says otherwise) on all its threads; returns
// the first x for which it is false, or none.
template <class Check>
std::optional<std::uint32_t> sweep(const Check& check) {
  const unsigned n = kp::test::test_threads();
  const kp::test::Span span = kp::test::shard_of(std::uint64_t{1} << 32);
  const std::uint64_t size = span.end - span.begin;
  std::atomic<std::uint64_t> first{~0ull};
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < n; ++w) {
    pool.emplace_back([&, w] {
      const std::uint64_t lo = span.begin + size * w / n, hi = span.begin + size * (w + 1) / n;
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
constexpr std::uint32_t kOthers[] = {0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x00000001,
                                     0x807FFFFF, 0x7F7FFFFF, 0xFF7FFFFF, 0x7F800000, 0xFF800000,
                                     0x7FC00000, 0xFFC00001, 0x7F800001, 0x40400000};

// The evaluator is slow beside one instruction: the rewritten term is
// evaluated at every 65536th input, the instructions at all of them.
bool sampled(std::uint32_t x) { return (x & 0xFFFF) == 0; }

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
    return bits(_mm_xor_ps(v, v)) == 0 &&
           _mm_cvtsi128_si32(_mm_xor_si128(_mm_castps_si128(v), _mm_castps_si128(v))) == 0;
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
      return term && hw == std::bit_cast<std::uint32_t>(
                               Float::select(Float::k(x) == Float::k(y), Float::k(x), Float::k(other)));
    })) << std::hex
        << y;
  }
}

TEST(Rules, AdditionAndProductWithANonNanConstantCommute) {
  for (std::uint32_t c : {0x00000000u, 0x80000000u, 0x3F800000u, 0x00000001u, 0x7F7FFFFFu, 0xFF800000u}) {
    EXPECT_FALSE(sweep([c](std::uint32_t x) {
      __m128 a = vec(c), b = vec(x);
      __m128 p = vec(c), q = vec(x);
      asm("addss %1, %0" : "+x"(a) : "x"(b));       // c + x
      asm("addss %1, %0" : "+x"(b) : "x"(vec(c)));  // x + c
      asm("mulss %1, %0" : "+x"(p) : "x"(q));
      asm("mulss %1, %0" : "+x"(q) : "x"(vec(c)));
      return bits(a) == bits(b) && bits(p) == bits(q);
    })) << std::hex
        << c;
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
    })) << std::hex
        << y;
  }
}

// comiss x, y and then each setcc, against the predicate the prover gives
// that condition and against the definitions' ordered comparisons.
TEST(Rules, ComissFlagsAreOrderedComparisons) {
  for (std::uint32_t y : kOthers) {
    Terms t;
    const TermId x = t.input(1, 0, 32), c = t.f32(y);
    const TermId pred[6] = {t.flt(c, x),
                            t.fle(c, x),
                            t.lnot(t.fle(c, x)),
                            t.lnot(t.flt(c, x)),
                            t.lor(t.feq(x, c), t.funordered(x, c)),
                            t.funordered(x, c)};
    EXPECT_FALSE(sweep([&](std::uint32_t v) {
      unsigned char a, ae, bl, be, e, p;
      asm("comiss %7, %6\n\tseta %0\n\tsetae %1\n\tsetb %2\n\tsetbe %3\n\tsete %4\n\tsetp %5"
          : "=&q"(a), "=&q"(ae), "=&q"(bl), "=&q"(be), "=&q"(e), "=&q"(p)
          : "x"(vec(v)), "x"(vec(y))
          : "cc");
      const float fx = Float::k(v), fy = Float::k(y);
      const bool un = fx != fx || fy != fy;
      const bool hw[6] = {a != 0, ae != 0, bl != 0, be != 0, e != 0, p != 0};
      const bool meaning[6] = {fy < fx, fy <= fx, !(fy <= fx), !(fy < fx), fx == fy || un, un};
      for (int i = 0; i < 6; ++i) {
        if (hw[i] != meaning[i]) return false;
        if (sampled(v) &&
            hw[i] != (evaluate(t, pred[i], [v](std::uint32_t, std::uint32_t) { return v; }) != 0)) {
          return false;
        }
      }
      return true;
    })) << std::hex
        << y;
  }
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

// Two lanes moved to a general register as one 8-byte word (movq), stored,
// and read back as two 4-byte words, against the prover's halves of
// zext64(x) | zext64(y) << 32: x and y themselves.
TEST(Rules, TheHalvesOfAWordPutTogetherFromTwoAreTheTwo) {
  for (std::uint32_t y : kOthers) {
    Terms t;
    const TermId x = t.input(1, 0, 32), c = t.f32(y);
    const TermId word = t.bor(t.zext(x, 64), t.shl(t.zext(c, 64), 32));
    ASSERT_EQ(t.trunc(word, 32), x);
    ASSERT_EQ(t.trunc(t.shr(word, 32), 32), c);
    EXPECT_FALSE(sweep([&](std::uint32_t v) {
      std::uint64_t w;
      asm("movq %1, %0" : "=r"(w) : "x"(_mm_unpacklo_ps(vec(v), vec(y))));
      std::uint32_t halves[2];
      std::memcpy(halves, &w, 8);
      return halves[0] == v && halves[1] == y &&
             (!sampled(v) || evaluate(t, word, [v](std::uint32_t, std::uint32_t) { return v; }) == w);
    })) << std::hex
        << y;
  }
}

// A byte widened with movzx and compared with a constant at 32 bits, against
// the byte's own comparison at 8 bits; a constant past the byte is never met.
TEST(Rules, AWidenedByteComparesAsTheByte) {
  Terms t;
  const TermId x = t.input(1, 0, 8);
  for (std::uint32_t c : {0u, 1u, 0x7Fu, 0xFFu, 0x100u, 0xFFFFFFFFu}) {
    const TermId wide = t.ieq(t.zext(x, 32), t.constant(c, 32));
    ASSERT_EQ(wide, c <= 0xFF ? t.ieq(x, t.constant(c, 8)) : t.truth(false)) << c;
    for (std::uint32_t v = 0; v < 256; ++v) {
      unsigned char e;
      asm("movzbl %b1, %%eax\n\tcmpl %2, %%eax\n\tsete %0"
          : "=q"(e)
          : "q"(static_cast<unsigned char>(v)), "r"(c)
          : "eax", "cc");
      ASSERT_EQ(e != 0, evaluate(t, wide, [v](std::uint32_t, std::uint32_t) { return v; }) != 0)
          << c << " " << v;
    }
  }
}

// -min(-a, -b) with xorps and minss/minps, against maxss/maxps of a and b,
// and the prover's term of the one against its term of the other: the same.
// Comparisons of negations are the comparisons turned round.
TEST(Rules, AMaxWrittenAsANegatedMinOfNegationsIsTheMax) {
  for (std::uint32_t y : kOthers) {
    Terms t;
    const TermId a = t.input(1, 0, 32), b = t.f32(y);
    ASSERT_EQ(t.fneg(t.fmin(t.fneg(a), t.fneg(b))), t.fmax(a, b)) << std::hex << y;
    ASSERT_EQ(t.fneg(t.fmin(t.fneg(b), t.fneg(a))), t.fmax(b, a)) << std::hex << y;
    const TermId cmp[4] = {t.flt(t.fneg(a), t.fneg(b)), t.fle(t.fneg(a), t.fneg(b)),
                           t.feq(t.fneg(a), t.fneg(b)), t.funordered(t.fneg(a), t.fneg(b))};
    ASSERT_EQ(cmp[0], t.flt(b, a));
    ASSERT_EQ(cmp[1], t.fle(b, a));
    EXPECT_FALSE(sweep([&](std::uint32_t x) {
      const __m128 sign = vec(0x80000000), nx = _mm_xor_ps(vec(x), sign), ny = _mm_xor_ps(vec(y), sign);
      const bool max_ok = bits(_mm_xor_ps(_mm_min_ss(nx, ny), sign)) == bits(_mm_max_ss(vec(x), vec(y))) &&
                          bits(_mm_xor_ps(_mm_min_ps(ny, nx), sign)) == bits(_mm_max_ps(vec(y), vec(x)));
      const bool hw[4] = {bits(_mm_cmplt_ss(nx, ny)) != 0, bits(_mm_cmple_ss(nx, ny)) != 0,
                          bits(_mm_cmpeq_ss(nx, ny)) != 0, bits(_mm_cmpunord_ss(nx, ny)) != 0};
      bool cmp_ok = true;
      if (sampled(x)) {
        for (int i = 0; i < 4; ++i)
          cmp_ok &= hw[i] == (evaluate(t, cmp[i], [x](std::uint32_t, std::uint32_t) { return x; }) != 0);
      }
      return max_ok && cmp_ok;
    })) << std::hex
        << y;
  }
}

}  // namespace
}  // namespace kp::prover
