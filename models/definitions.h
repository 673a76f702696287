// The definition of every kernel, written once over a scalar type: each
// step in the defined order, one element at a time.
//
// A context C supplies the scalar types and the element access:
//   C::F  a float32 value, with + - * / and unary -, and < > == giving C::P
//   C::I  an int32 value; C::W a raw 4-byte word; C::B a byte; C::P a truth
//   c.f(k, i), c.i(k, i), c.w(k, i), c.b(k, i)   element i of slot k
//   c.put_f / put_i / put_w (k, i, value), c.put_b(k, i, truth)
//   C::k(bits) a float32 constant by its bits; C::sqrt, C::exp, C::log,
//   C::fmod; C::select(p, a, b); C::to_float(I); C::to_int(F);
//   C::inc(I) (wrapping + 1); C::is_zero(B)
// models/float_context.h runs these on float (the reference models); the
// prover runs them on terms.
#pragma once

#include <cstdint>
#include <string_view>

namespace kp::models::def {

// ---- steps shared by several kernels ----------------------------------------

// (expf(-x) * 0.84999996) + 0.05; -x is an exact negation.
template <class C>
typename C::F decay(typename C::F x) {
  const auto e = C::exp(-x);
  const auto p = e * C::k(0x3F599999) /* 0.84999996f */;
  return p + C::k(0x3D4CCCCD) /* 0.05f */;
}
template <class C> typename C::F scale(typename C::F x) { return x * C::k(0x3F7FBE77) /* 0.999f */; }
template <class C> typename C::F incf(typename C::F x) { return x + C::k(0x3F800000) /* 1.0f */; }
template <class C> typename C::F plus(typename C::F a, typename C::F b) { return b + a; }
template <class C> typename C::F zerominus(typename C::F x) { return C::k(0x00000000) /* +0.0f */ - x; }

// fmodf(float(x), 20.0) == 0.0, ordered.
template <class C>
typename C::P period20(typename C::I x) {
  return C::fmod(C::to_float(x), C::k(0x41A00000) /* 20.0f */) == C::k(0x00000000);
}
template <class C> typename C::P pick_less(typename C::F a, typename C::F b) { return a < b; }
template <class C> typename C::P below3(typename C::F x) { return x < C::k(0x40400000) /* 3.0f */; }

// gap = ((scaled * 0.9) + base) - estimate; the sign is the opposite of
// gapsq_32's.
template <class C>
typename C::F scalar_gap(typename C::F scaled, typename C::F base, typename C::F estimate) {
  auto target = scaled * C::k(0x3F666666) /* 0.9f */;
  target = target + base;
  return target - estimate;
}

// The max step M(r, x): r if r > x (ordered), else x; the chosen operand
// comes back with its bits unchanged.
template <class C>
typename C::F max_step(typename C::F r, typename C::F x) {
  return C::select(r > x, r, x);
}

// ---- the kernels --------------------------------------------------------------

// shifted[r][c] = rows[r][c] + bias[c]
template <int Rows, class C>
void rowshift(C& c) {
  for (int r = 0; r < Rows; ++r) {
    for (int j = 0; j < 40; ++j) c.put_f(3, 40 * r + j, c.f(1, 40 * r + j) + c.f(2, j));
  }
}

// bias_grad[c] = ((...((+0.0 + x0) + x1) + x2) ...) + x31, xr = out_grad[r][c]
template <int Width, class C>
void colsum(C& c) {
  for (int j = 0; j < Width; ++j) {
    auto s = C::k(0x00000000) + c.f(1, j);
    for (int r = 1; r < 32; ++r) s = s + c.f(1, Width * r + j);
    c.put_f(2, j, s);
  }
}

// sums[i] = +0.0 + values[i]
template <int N, class C>
void unitfold(C& c) {
  for (int i = 0; i < N; ++i) c.put_f(2, i, C::k(0x00000000) + c.f(1, i));
}

// p[i] = lhs[i] * rhs[i]; lane j sums p[j], p[j + 4], ..., p[j + 36] from
// +0.0; then dot = (((+0.0 + s0) + s1) + s2) + s3.
template <class C>
void dot_40(C& c) {
  typename C::F s[4] = {C::k(0), C::k(0), C::k(0), C::k(0)};
  for (int j = 0; j < 4; ++j) {
    for (int i = j; i < 40; i += 4) s[j] = s[j] + c.f(1, i) * c.f(2, i);
  }
  auto t = C::k(0x00000000);
  for (int j = 0; j < 4; ++j) t = t + s[j];
  c.put_f(3, 0, t);
}

// Lane j of row r folds columns j, j + 4, ..., j + 36 from L; then
// row_max[r] = M(M(M(M(L, m0), m1), m2), m3).
template <class C>
void rowpeak_32x40(C& c) {
  const auto L = C::k(0xFF7FFFFF);  // -3.40282347e+38, the most negative finite float
  for (int r = 0; r < 32; ++r) {
    typename C::F m[4] = {L, L, L, L};
    for (int j = 0; j < 4; ++j) {
      for (int col = j; col < 40; col += 4) m[j] = max_step<C>(m[j], c.f(1, 40 * r + col));
    }
    auto t = L;
    for (int j = 0; j < 4; ++j) t = max_step<C>(t, m[j]);
    c.put_f(2, r, t);
  }
}

// The slots of one gapsq_32 slot order.
struct GapsqSlots {
  int base, scaled, estimate, weight, weighted_gap, gap_sq;
};

// For each element, every step rounded before the next:
//   candidate = (scaled * 0.9) + base
//   target = 1.0 if base == -1.0 (ordered), else candidate
//   gap = estimate - target; gap_sq = gap * gap; weighted_gap = gap * weight
template <GapsqSlots S, class C>
void gapsq_32(C& c) {
  for (int i = 0; i < 32; ++i) {
    const auto base = c.f(S.base, i);
    auto candidate = c.f(S.scaled, i) * C::k(0x3F666666) /* 0.9f */;
    candidate = candidate + base;
    const auto target = C::select(base == C::k(0xBF800000) /* -1.0f */,
                                  C::k(0x3F800000) /* 1.0f */, candidate);
    const auto gap = c.f(S.estimate, i) - target;
    c.put_f(S.gap_sq, i, gap * gap);
    c.put_f(S.weighted_gap, i, gap * c.f(S.weight, i));
  }
}

// result[i] = (source[i] - shift) * multiplier[i]
template <class C>
void centerscale_40(C& c) {
  const auto shift = c.f(1, 0);
  for (int i = 0; i < 40; ++i) c.put_f(4, i, (c.f(3, i) - shift) * c.f(2, i));
}

// recip_term = (-1.0 / log_arg) * gap, log_term = logf(log_arg) * gap.
template <class C>
void lnscore_1(C& c) {
  const auto gap = scalar_gap<C>(c.f(2, 0), c.f(3, 0), c.f(4, 0));
  const auto log_arg = c.f(1, 0);
  const auto neg_recip = C::k(0xBF800000) /* -1.0f */ / log_arg;
  c.put_f(5, 0, neg_recip * gap);
  c.put_f(6, 0, C::log(log_arg) * gap);
}

// neg_double_gap = +0.0 - (gap + gap), gap_sq = gap * gap
template <class C>
void gapsq_1(C& c) {
  const auto gap = scalar_gap<C>(c.f(3, 0), c.f(2, 0), c.f(1, 0));
  const auto twice = gap + gap;
  c.put_f(4, 0, C::k(0x00000000) /* +0.0f */ - twice);
  c.put_f(5, 0, gap * gap);
}

// One Adam step in place over N elements. Slots: 1 param, 2 moment1,
// 3 moment2, 4 beta1_power, 5 beta2_power, 6 learning_rate, 7 beta1,
// 8 beta2, 9 epsilon, 10 grad. Every operation rounded before the next.
template <int N, class C>
void momentstep(C& c) {
  const auto one = C::k(0x3F800000);  // 1.0f
  const auto beta1_power = c.f(4, 0);
  const auto beta2_power = c.f(5, 0);
  const auto learning_rate = c.f(6, 0);
  const auto beta1 = c.f(7, 0);
  const auto beta2 = c.f(8, 0);
  const auto epsilon = c.f(9, 0);

  // Once per call.
  const auto fa = one - beta1;
  const auto fb = one - beta2;
  const auto cc = one - beta2_power;
  const auto d = C::sqrt(cc);
  const auto e = one - beta1_power;
  const auto f = d / e;
  const auto s = f * learning_rate;  // the learning rate last

  for (int i = 0; i < N; ++i) {
    const auto grad = c.f(10, i);
    const auto ag = fa * grad;
    const auto bm = beta1 * c.f(2, i);
    const auto m = ag + bm;
    c.put_f(2, i, m);

    const auto bv = beta2 * c.f(3, i);
    const auto g2 = grad * grad;
    const auto g2b = g2 * fb;  // the square rounded first
    const auto v = bv + g2b;
    c.put_f(3, i, v);

    const auto q = C::sqrt(v) + epsilon;
    const auto r = s / q;
    const auto u = r * m;
    c.put_f(1, i, c.f(1, i) - u);
  }
}

// dst[i] = src[i] for every i, as raw 4-byte words.
template <int Count, class C>
void copy(C& c) {
  for (int i = 0; i < Count; ++i) c.put_w(2, i, c.w(1, i));
}

// y = F(x) for a one-input float step.
template <class C, typename C::F (*Step)(typename C::F)>
void float_step(C& c) {
  c.put_f(2, 0, Step(c.f(1, 0)));
}

template <class C> void plus_1(C& c) { c.put_f(3, 0, plus<C>(c.f(1, 0), c.f(2, 0))); }
template <class C> void inci_1(C& c) { c.put_i(2, 0, C::inc(c.i(1, 0))); }
template <class C> void period20_1(C& c) { c.put_b(2, 0, period20<C>(c.i(1, 0))); }

// y = if_less when a < b, else if_not_less.
template <class C>
void pick_1(C& c) {
  c.put_w(5, 0, C::select(pick_less<C>(c.f(1, 0), c.f(2, 0)), c.w(3, 0), c.w(4, 0)));
}

template <class C>
void roundtrip_1(C& c) {
  const auto f = C::to_float(c.i(1, 0));
  c.put_f(2, 0, f);
  c.put_i(3, 0, C::to_int(f));
}

template <class C> void below3_1(C& c) { c.put_b(2, 0, below3<C>(c.f(1, 0))); }
template <class C> void itof_1(C& c) { c.put_f(2, 0, C::to_float(c.i(1, 0))); }
template <class C> void ftoi_1(C& c) { c.put_i(2, 0, C::to_int(c.f(1, 0))); }
template <class C> void invert_1(C& c) { c.put_b(2, 0, C::is_zero(c.b(1, 0))); }
template <class C> void one_1(C& c) { c.put_i(1, 0, C::ki(1)); }

template <class C>
struct Definition {
  std::string_view kernel;  // catalog name
  void (*run)(C&);
};

// Every kernel's definition, in catalog order.
template <class C>
constexpr Definition<C> kDefinitions[] = {
    {"colsum_32x40", colsum<40, C>},
    {"colsum_32x128", colsum<128, C>},
    {"rowshift_32x40", rowshift<32, C>},
    {"rowshift_1x40", rowshift<1, C>},
    {"unitfold_128", unitfold<128, C>},
    {"unitfold_40", unitfold<40, C>},
    {"unitfold_1", unitfold<1, C>},
    {"dot_40", dot_40<C>},
    {"rowpeak_32x40", rowpeak_32x40<C>},
    {"gapsq_32a", gapsq_32<GapsqSlots{.base = 1, .scaled = 2, .estimate = 3, .weight = 4,
                                      .weighted_gap = 5, .gap_sq = 6}, C>},
    {"gapsq_32b", gapsq_32<GapsqSlots{.base = 4, .scaled = 1, .estimate = 3, .weight = 2,
                                      .weighted_gap = 5, .gap_sq = 6}, C>},
    {"centerscale_40", centerscale_40<C>},
    {"lnscore_1", lnscore_1<C>},
    {"gapsq_1", gapsq_1<C>},
    {"momentstep_40", momentstep<40, C>},
    {"momentstep_1", momentstep<1, C>},
    {"copy_144", copy<144, C>},
    {"copy_32", copy<32, C>},
    {"copy_1", copy<1, C>},
    {"decay_1", float_step<C, decay<C>>},
    {"scale_1", float_step<C, scale<C>>},
    {"incf_1", float_step<C, incf<C>>},
    {"plus_1", plus_1<C>},
    {"zerominus_1", float_step<C, zerominus<C>>},
    {"inci_1", inci_1<C>},
    {"period20_1", period20_1<C>},
    {"pick_1", pick_1<C>},
    {"roundtrip_1", roundtrip_1<C>},
    {"below3_1", below3_1<C>},
    {"itof_1", itof_1<C>},
    {"ftoi_1", ftoi_1<C>},
    {"invert_1", invert_1<C>},
    {"one_1", one_1<C>},
};

}  // namespace kp::models::def
