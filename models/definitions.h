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
// A slot k is always named by its macro from kernelpack/slots.h
// (KP_DOT_40_LHS). A body shared by several kernels takes its slots as a
// small struct, filled for each kernel from its own names by a
// KP_DEF_..._SLOTS(K) macro, so the two gapsq_32 slot orders each bind
// their own.
//
// Each kernel's definition is the function template of its name,
// `template <class C> void name(C& c)`; kDefinitions, at the end, lists them
// from catalog/kernels.def, so adding a kernel's definition is writing that
// one function here.
// models/float_context.h runs these on float (the reference models); the
// prover runs them on terms.
#pragma once

#include <cstdint>
#include <string_view>

#include "kernelpack/platform.hpp"
#include "kernelpack/slots.h"

namespace kp::models::def {

// ---- steps shared by several kernels ----------------------------------------

// (expf(-x) * 0.84999996) + 0.05; -x is an exact negation.
template <class C>
typename C::F decay(typename C::F x) {
  const auto e = C::exp(-x);
  const auto p = e * C::k(0x3F599999) /* 0.84999996f */;
  return p + C::k(0x3D4CCCCD) /* 0.05f */;
}
template <class C>
typename C::F scale(typename C::F x) {
  return x * C::k(0x3F7FBE77) /* 0.999f */;
}
template <class C>
typename C::F incf(typename C::F x) {
  return x + C::k(0x3F800000) /* 1.0f */;
}
template <class C>
typename C::F plus(typename C::F a, typename C::F b) {
  return b + a;
}
template <class C>
typename C::F zerominus(typename C::F x) {
  return C::k(0x00000000) /* +0.0f */ - x;
}

// fmodf(float(x), 20.0) == 0.0, ordered.
template <class C>
typename C::P period20(typename C::I x) {
  return C::fmod(C::to_float(x), C::k(0x41A00000) /* 20.0f */) == C::k(0x00000000);
}
template <class C>
typename C::P pick_less(typename C::F a, typename C::F b) {
  return a < b;
}
template <class C>
typename C::P below3(typename C::F x) {
  return x < C::k(0x40400000) /* 3.0f */;
}

// gap = ((scaled * 0.9) + base) - estimate; the sign is the opposite of
// gapsq_32's.
template <class C>
typename C::F scalar_gap(typename C::F scaled, typename C::F base, typename C::F estimate) {
  auto target = scaled * C::k(0x3F666666) /* 0.9f */;
  target = target + base;
  return target - estimate;
}

// The max step M(r, x): r if r > x (ordered), else x; the chosen operand
// comes back with its bits unchanged (the platform's maxss rule).
template <class C>
typename C::F max_step(typename C::F r, typename C::F x) {
  return C::select(platform::max_takes_first(r, x), r, x);
}

// ---- the kernels --------------------------------------------------------------

struct RowshiftSlots {
  int rows, bias, shifted;
};
#define KP_DEF_ROWSHIFT_SLOTS(K) \
  RowshiftSlots { .rows = KP_##K##_ROWS, .bias = KP_##K##_BIAS, .shifted = KP_##K##_SHIFTED }

// shifted[r][c] = rows[r][c] + bias[c]
template <int Rows, RowshiftSlots S, class C>
void rowshift(C& c) {
  for (int r = 0; r < Rows; ++r) {
    for (int j = 0; j < 40; ++j) {
      c.put_f(S.shifted, 40 * r + j, c.f(S.rows, 40 * r + j) + c.f(S.bias, j));
    }
  }
}

struct ColsumSlots {
  int out_grad, bias_grad;
};
#define KP_DEF_COLSUM_SLOTS(K) \
  ColsumSlots { .out_grad = KP_##K##_OUT_GRAD, .bias_grad = KP_##K##_BIAS_GRAD }

// bias_grad[c] = ((...((+0.0 + x0) + x1) + x2) ...) + x31, xr = out_grad[r][c]
template <int Width, ColsumSlots S, class C>
void colsum(C& c) {
  for (int j = 0; j < Width; ++j) {
    auto s = C::k(0x00000000) + c.f(S.out_grad, j);
    for (int r = 1; r < 32; ++r) s = s + c.f(S.out_grad, Width * r + j);
    c.put_f(S.bias_grad, j, s);
  }
}

struct UnitfoldSlots {
  int values, sums;
};
#define KP_DEF_UNITFOLD_SLOTS(K) \
  UnitfoldSlots { .values = KP_##K##_VALUES, .sums = KP_##K##_SUMS }

// sums[i] = +0.0 + values[i]
template <int N, UnitfoldSlots S, class C>
void unitfold(C& c) {
  for (int i = 0; i < N; ++i) c.put_f(S.sums, i, C::k(0x00000000) + c.f(S.values, i));
}

// p[i] = lhs[i] * rhs[i]; lane j sums p[j], p[j + 4], ..., p[j + 36] from
// +0.0; then dot = (((+0.0 + s0) + s1) + s2) + s3.
template <class C>
void dot_40(C& c) {
  typename C::F s[4] = {C::k(0), C::k(0), C::k(0), C::k(0)};
  for (int j = 0; j < 4; ++j) {
    for (int i = j; i < 40; i += 4) s[j] = s[j] + c.f(KP_DOT_40_LHS, i) * c.f(KP_DOT_40_RHS, i);
  }
  auto t = C::k(0x00000000);
  for (int j = 0; j < 4; ++j) t = t + s[j];
  c.put_f(KP_DOT_40_DOT, 0, t);
}

// Lane j of row r folds columns j, j + 4, ..., j + 36 from L; then
// row_max[r] = M(M(M(M(L, m0), m1), m2), m3).
template <class C>
void rowpeak_32x40(C& c) {
  const auto L = C::k(0xFF7FFFFF);  // -3.40282347e+38, the most negative finite float
  for (int r = 0; r < 32; ++r) {
    typename C::F m[4] = {L, L, L, L};
    for (int j = 0; j < 4; ++j) {
      for (int col = j; col < 40; col += 4) {
        m[j] = max_step<C>(m[j], c.f(KP_ROWPEAK_32X40_MATRIX, 40 * r + col));
      }
    }
    auto t = L;
    for (int j = 0; j < 4; ++j) t = max_step<C>(t, m[j]);
    c.put_f(KP_ROWPEAK_32X40_ROW_MAX, r, t);
  }
}

// The slots of one gapsq_32 slot order.
struct GapsqSlots {
  int base, scaled, estimate, weight, weighted_gap, gap_sq;
};
#define KP_DEF_GAPSQ_SLOTS(K)                                                                   \
  GapsqSlots {                                                                                  \
    .base = KP_##K##_BASE, .scaled = KP_##K##_SCALED, .estimate = KP_##K##_ESTIMATE,            \
    .weight = KP_##K##_WEIGHT, .weighted_gap = KP_##K##_WEIGHTED_GAP, .gap_sq = KP_##K##_GAP_SQ \
  }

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
    const auto target =
        C::select(base == C::k(0xBF800000) /* -1.0f */, C::k(0x3F800000) /* 1.0f */, candidate);
    const auto gap = c.f(S.estimate, i) - target;
    c.put_f(S.gap_sq, i, gap * gap);
    c.put_f(S.weighted_gap, i, gap * c.f(S.weight, i));
  }
}

// result[i] = (source[i] - shift) * multiplier[i]
template <class C>
void centerscale_40(C& c) {
  const auto shift = c.f(KP_CENTERSCALE_40_SHIFT, 0);
  for (int i = 0; i < 40; ++i) {
    c.put_f(KP_CENTERSCALE_40_RESULT, i,
            (c.f(KP_CENTERSCALE_40_SOURCE, i) - shift) * c.f(KP_CENTERSCALE_40_MULTIPLIER, i));
  }
}

// recip_term = (-1.0 / log_arg) * gap, log_term = logf(log_arg) * gap.
template <class C>
void lnscore_1(C& c) {
  const auto gap =
      scalar_gap<C>(c.f(KP_LNSCORE_1_SCALED, 0), c.f(KP_LNSCORE_1_BASE, 0), c.f(KP_LNSCORE_1_ESTIMATE, 0));
  const auto log_arg = c.f(KP_LNSCORE_1_LOG_ARG, 0);
  const auto neg_recip = C::k(0xBF800000) /* -1.0f */ / log_arg;
  c.put_f(KP_LNSCORE_1_RECIP_TERM, 0, neg_recip * gap);
  c.put_f(KP_LNSCORE_1_LOG_TERM, 0, C::log(log_arg) * gap);
}

// neg_double_gap = +0.0 - (gap + gap), gap_sq = gap * gap
template <class C>
void gapsq_1(C& c) {
  const auto gap =
      scalar_gap<C>(c.f(KP_GAPSQ_1_SCALED, 0), c.f(KP_GAPSQ_1_BASE, 0), c.f(KP_GAPSQ_1_ESTIMATE, 0));
  const auto twice = gap + gap;
  c.put_f(KP_GAPSQ_1_NEG_DOUBLE_GAP, 0, C::k(0x00000000) /* +0.0f */ - twice);
  c.put_f(KP_GAPSQ_1_GAP_SQ, 0, gap * gap);
}

struct MomentstepSlots {
  int param, moment1, moment2, beta1_power, beta2_power, learning_rate, beta1, beta2, epsilon, grad;
};
#define KP_DEF_MOMENTSTEP_SLOTS(K)                                                             \
  MomentstepSlots {                                                                            \
    .param = KP_##K##_PARAM, .moment1 = KP_##K##_MOMENT1, .moment2 = KP_##K##_MOMENT2,         \
    .beta1_power = KP_##K##_BETA1_POWER, .beta2_power = KP_##K##_BETA2_POWER,                  \
    .learning_rate = KP_##K##_LEARNING_RATE, .beta1 = KP_##K##_BETA1, .beta2 = KP_##K##_BETA2, \
    .epsilon = KP_##K##_EPSILON, .grad = KP_##K##_GRAD                                         \
  }

// One Adam step in place over N elements: param, moment1 and moment2 are
// read, then overwritten. Every operation rounded before the next; the
// names are the kernels' (kernels/optim/momentstep.hpp).
template <int N, MomentstepSlots S, class C>
void momentstep(C& c) {
  const auto one = C::k(0x3F800000);  // 1.0f
  const auto beta1_power = c.f(S.beta1_power, 0);
  const auto beta2_power = c.f(S.beta2_power, 0);
  const auto learning_rate = c.f(S.learning_rate, 0);
  const auto beta1 = c.f(S.beta1, 0);
  const auto beta2 = c.f(S.beta2, 0);
  const auto epsilon = c.f(S.epsilon, 0);

  // Once per call; the learning rate last.
  const auto one_minus_beta1 = one - beta1;
  const auto one_minus_beta2 = one - beta2;
  const auto root = C::sqrt(one - beta2_power);
  const auto correction = root / (one - beta1_power);
  const auto step_size = correction * learning_rate;

  for (int i = 0; i < N; ++i) {
    const auto grad = c.f(S.grad, i);
    const auto m = one_minus_beta1 * grad + beta1 * c.f(S.moment1, i);
    c.put_f(S.moment1, i, m);

    const auto square = grad * grad;  // rounded before it is scaled
    const auto v = beta2 * c.f(S.moment2, i) + square * one_minus_beta2;
    c.put_f(S.moment2, i, v);

    const auto denominator = C::sqrt(v) + epsilon;
    const auto update = (step_size / denominator) * m;
    c.put_f(S.param, i, c.f(S.param, i) - update);
  }
}

struct CopySlots {
  int src, dst;
};
#define KP_DEF_COPY_SLOTS(K) \
  CopySlots { .src = KP_##K##_SRC, .dst = KP_##K##_DST }

// dst[i] = src[i] for every i, as raw 4-byte words.
template <int Count, CopySlots S, class C>
void copy(C& c) {
  for (int i = 0; i < Count; ++i) c.put_w(S.dst, i, c.w(S.src, i));
}

struct StepSlots {
  int x, y;
};
#define KP_DEF_STEP_SLOTS(K) \
  StepSlots { .x = KP_##K##_X, .y = KP_##K##_Y }

// y = F(x) for a one-input float step.
template <class C, typename C::F (*Step)(typename C::F), StepSlots S>
void float_step(C& c) {
  c.put_f(S.y, 0, Step(c.f(S.x, 0)));
}

template <class C>
void plus_1(C& c) {
  c.put_f(KP_PLUS_1_Y, 0, plus<C>(c.f(KP_PLUS_1_A, 0), c.f(KP_PLUS_1_B, 0)));
}
template <class C>
void inci_1(C& c) {
  c.put_i(KP_INCI_1_Y, 0, C::inc(c.i(KP_INCI_1_X, 0)));
}
template <class C>
void period20_1(C& c) {
  c.put_b(KP_PERIOD20_1_Y, 0, period20<C>(c.i(KP_PERIOD20_1_X, 0)));
}

// y = if_less when a < b, else if_not_less.
template <class C>
void pick_1(C& c) {
  const auto less = pick_less<C>(c.f(KP_PICK_1_A, 0), c.f(KP_PICK_1_B, 0));
  c.put_w(KP_PICK_1_Y, 0, C::select(less, c.w(KP_PICK_1_IF_LESS, 0), c.w(KP_PICK_1_IF_NOT_LESS, 0)));
}

template <class C>
void roundtrip_1(C& c) {
  const auto f = C::to_float(c.i(KP_ROUNDTRIP_1_X, 0));
  c.put_f(KP_ROUNDTRIP_1_Y_FLOAT, 0, f);
  c.put_i(KP_ROUNDTRIP_1_Y_INT, 0, C::to_int(f));
}

template <class C>
void below3_1(C& c) {
  c.put_b(KP_BELOW3_1_Y, 0, below3<C>(c.f(KP_BELOW3_1_X, 0)));
}
template <class C>
void itof_1(C& c) {
  c.put_f(KP_ITOF_1_Y, 0, C::to_float(c.i(KP_ITOF_1_X, 0)));
}
template <class C>
void ftoi_1(C& c) {
  c.put_i(KP_FTOI_1_Y, 0, C::to_int(c.f(KP_FTOI_1_X, 0)));
}
template <class C>
void invert_1(C& c) {
  c.put_b(KP_INVERT_1_Y, 0, C::is_zero(c.b(KP_INVERT_1_X, 0)));
}
template <class C>
void one_1(C& c) {
  c.put_i(KP_ONE_1_Y, 0, C::ki(1));
}

// ---- the kernels that share a body above, each with its own slots ----------

template <class C>
void colsum_32x40(C& c) {
  colsum<40, KP_DEF_COLSUM_SLOTS(COLSUM_32X40)>(c);
}
template <class C>
void colsum_32x128(C& c) {
  colsum<128, KP_DEF_COLSUM_SLOTS(COLSUM_32X128)>(c);
}
template <class C>
void rowshift_32x40(C& c) {
  rowshift<32, KP_DEF_ROWSHIFT_SLOTS(ROWSHIFT_32X40)>(c);
}
template <class C>
void rowshift_1x40(C& c) {
  rowshift<1, KP_DEF_ROWSHIFT_SLOTS(ROWSHIFT_1X40)>(c);
}
template <class C>
void unitfold_128(C& c) {
  unitfold<128, KP_DEF_UNITFOLD_SLOTS(UNITFOLD_128)>(c);
}
template <class C>
void unitfold_40(C& c) {
  unitfold<40, KP_DEF_UNITFOLD_SLOTS(UNITFOLD_40)>(c);
}
template <class C>
void unitfold_1(C& c) {
  unitfold<1, KP_DEF_UNITFOLD_SLOTS(UNITFOLD_1)>(c);
}
template <class C>
void gapsq_32a(C& c) {
  gapsq_32<KP_DEF_GAPSQ_SLOTS(GAPSQ_32A)>(c);
}
template <class C>
void gapsq_32b(C& c) {
  gapsq_32<KP_DEF_GAPSQ_SLOTS(GAPSQ_32B)>(c);
}
template <class C>
void momentstep_40(C& c) {
  momentstep<40, KP_DEF_MOMENTSTEP_SLOTS(MOMENTSTEP_40)>(c);
}
template <class C>
void momentstep_1(C& c) {
  momentstep<1, KP_DEF_MOMENTSTEP_SLOTS(MOMENTSTEP_1)>(c);
}
template <class C>
void copy_144(C& c) {
  copy<144, KP_DEF_COPY_SLOTS(COPY_144)>(c);
}
template <class C>
void copy_32(C& c) {
  copy<32, KP_DEF_COPY_SLOTS(COPY_32)>(c);
}
template <class C>
void copy_1(C& c) {
  copy<1, KP_DEF_COPY_SLOTS(COPY_1)>(c);
}
template <class C>
void decay_1(C& c) {
  float_step<C, decay<C>, KP_DEF_STEP_SLOTS(DECAY_1)>(c);
}
template <class C>
void scale_1(C& c) {
  float_step<C, scale<C>, KP_DEF_STEP_SLOTS(SCALE_1)>(c);
}
template <class C>
void incf_1(C& c) {
  float_step<C, incf<C>, KP_DEF_STEP_SLOTS(INCF_1)>(c);
}
template <class C>
void zerominus_1(C& c) {
  float_step<C, zerominus<C>, KP_DEF_STEP_SLOTS(ZEROMINUS_1)>(c);
}

template <class C>
struct Definition {
  std::string_view kernel;  // catalog name
  void (*run)(C&);
};

// Every kernel's definition, in catalog order: the function template named
// after each kernel of catalog/kernels.def. A kernel of the list without
// one does not compile ("'name' was not declared").
template <class C>
constexpr Definition<C> kDefinitions[] = {
#define KP_EACH_KERNEL(name) {#name, name<C>},
#include "catalog/each_kernel.h"
};

#undef KP_DEF_ROWSHIFT_SLOTS
#undef KP_DEF_COLSUM_SLOTS
#undef KP_DEF_UNITFOLD_SLOTS
#undef KP_DEF_GAPSQ_SLOTS
#undef KP_DEF_MOMENTSTEP_SLOTS
#undef KP_DEF_COPY_SLOTS
#undef KP_DEF_STEP_SLOTS

}  // namespace kp::models::def
