// The peers: each kernel's operation as a user would write it instead,
// with Eigen maps over the kernel's own buffers (plain C++ for one-element
// kernels), behind the kernel's argument array. Built as ordinary code at
// -O2 for baseline x86-64, without contraction. They compute the same thing
// as the kernels, not the same bits: Eigen picks its own summation orders
// and its own NaN and zero handling.
//
// A kernel needs no peer: one without an entry here is benchmarked against
// its touch bound alone (bench/bench.cpp), and the peer test skips it.
#include <Eigen/Core>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernelpack/contract.h"
#include "kernelpack/entry.hpp"
#include "kernelpack/slots.h"

// Each entry picks its buffers out of args by slot number, evaluates one expression over them and
// writes straight into the output slots, then returns 0. Vector entries wrap the slots in
// fixed-size Eigen maps, and one-element entries mostly go through references. Sizes shared by
// several kernels are handled by templates, which take slot numbers either from one family member,
// guarded by static_asserts, or from a small struct. No state outlives a call. The benchmark and
// its test look an entry up as the catalog name plus "_peer", so the name given here must match
// the catalog.
#define KERNELPACK_PEER(name) KERNELPACK_BENCH_ENTRY(name##_peer)

namespace {

// Row-major matches the buffers: element (r, c) of a 32 x 40 matrix is float 40 * r + c. Eigen
// rejects a row-major column vector at compile time, hence the switch for C == 1.
template <int R, int C>
using Rows = Eigen::Matrix<float, R, C, (C == 1 ? Eigen::ColMajor : Eigen::RowMajor)>;
// An Array rather than a Matrix, so that * and + work element by element.
template <int N>
using Vec = Eigen::Array<float, N, 1>;
// A map views the caller's memory without copying it and, by default, assumes no alignment beyond
// the element's own.
template <class T>
using In = Eigen::Map<const T>;
template <class T>
using Out = Eigen::Map<T>;

float& f(void* const* args, int k) { return *static_cast<float*>(args[k]); }
std::int32_t& i(void* const* args, int k) { return *static_cast<std::int32_t*>(args[k]); }
bool& b(void* const* args, int k) { return *static_cast<bool*>(args[k]); }
float* p(void* const* args, int k) { return static_cast<float*>(args[k]); }

// Families share their slots: the helpers name them by one member.
static_assert(KP_COLSUM_32X40_OUT_GRAD == KP_COLSUM_32X128_OUT_GRAD &&
              KP_COLSUM_32X40_BIAS_GRAD == KP_COLSUM_32X128_BIAS_GRAD);
// unitfold_1 and copy_1 use their own slot names, so they need no check here.
static_assert(KP_UNITFOLD_128_VALUES == KP_UNITFOLD_40_VALUES && KP_UNITFOLD_128_SUMS == KP_UNITFOLD_40_SUMS);
static_assert(KP_COPY_144_SRC == KP_COPY_32_SRC && KP_COPY_144_DST == KP_COPY_32_DST);

// Output c adds column c over the R rows: for 32 x 40, output 0 sums floats 0, 40, ..., 1240.
template <int R, int C>
void column_sums(void* const* args) {
  Out<Rows<1, C>>(p(args, KP_COLSUM_32X40_BIAS_GRAD)) =
      In<Rows<R, C>>(p(args, KP_COLSUM_32X40_OUT_GRAD)).colwise().sum();
}

template <int N>
void unit_sums(void* const* args) {
  // A sum over an axis of extent 1: a 1 x N matrix summed down its columns.
  Out<Rows<1, N>>(p(args, KP_UNITFOLD_128_SUMS)) =
      In<Rows<1, N>>(p(args, KP_UNITFOLD_128_VALUES)).colwise().sum();
}

// N counts 4-byte words, so copy<144> moves 576 bytes. Integer words carry any bit pattern through
// unchanged.
template <int N>
void copy(void* const* args) {
  using Words = Eigen::Array<std::int32_t, N, 1>;
  Out<Words>(static_cast<std::int32_t*>(args[KP_COPY_144_DST])) =
      In<Words>(static_cast<const std::int32_t*>(args[KP_COPY_144_SRC]));
}

// The slot numbers of an Adam kernel, by their names.
struct AdamSlots {
  // KP_ADAM_SLOTS fills these by position. They are all ints, so a reordering here alone would
  // swap slots without a compile error.
  int param, moment1, moment2, beta1_power, beta2_power, learning_rate, beta1, beta2, epsilon, grad;
};
#define KP_ADAM_SLOTS(K)                                                                            \
  AdamSlots {                                                                                       \
    KP_##K##_PARAM, KP_##K##_MOMENT1, KP_##K##_MOMENT2, KP_##K##_BETA1_POWER, KP_##K##_BETA2_POWER, \
        KP_##K##_LEARNING_RATE, KP_##K##_BETA1, KP_##K##_BETA2, KP_##K##_EPSILON, KP_##K##_GRAD     \
  }

template <int N>
void adam(void* const* args, AdamSlots k) {
  Out<Vec<N>> param(p(args, k.param)), m(p(args, k.moment1)), v(p(args, k.moment2));
  In<Vec<N>> grad(p(args, k.grad));
  const float beta1_power = f(args, k.beta1_power), beta2_power = f(args, k.beta2_power);
  const float lr = f(args, k.learning_rate);
  const float beta1 = f(args, k.beta1), beta2 = f(args, k.beta2), epsilon = f(args, k.epsilon);
  const float step = std::sqrt(1.0f - beta2_power) / (1.0f - beta1_power) * lr;
  // Both moments must be updated before param, which uses their new values. Each element depends
  // only on its own index, so assigning in place needs no temporary.
  m = (1.0f - beta1) * grad + beta1 * m;
  v = beta2 * v + grad.square() * (1.0f - beta2);
  param -= step / (v.sqrt() + epsilon) * m;
}

// The slot numbers of the two gapsq_32 orders.
struct GapSlots {
  int base, scaled, estimate, weight, weighted_gap, gap_sq;
};

// With base 0.5, scaled 2, estimate 3 and weight 0.5, target is 2.3, gap 0.7, gap_sq 0.49 and
// weighted_gap 0.35. With base -1 the target is 1 whatever scaled holds.
template <int N>
void gaps(void* const* args, GapSlots k) {
  In<Vec<N>> b(p(args, k.base)), s(p(args, k.scaled)), e(p(args, k.estimate)), w(p(args, k.weight));
  const Vec<N> target = (b == -1.0f).select(1.0f, s * 0.9f + b);
  // Held as a Vec, not a lazy expression, so base, scaled and estimate are fully read before the
  // first store. weight is still read after gap_sq is written, so those two must not overlap.
  const Vec<N> gap = e - target;
  Out<Vec<N>>(p(args, k.gap_sq)) = gap * gap;
  Out<Vec<N>>(p(args, k.weighted_gap)) = gap * w;
}

}  // namespace

KERNELPACK_PEER(colsum_32x40) {
  column_sums<32, 40>(args);
  return 0;
}
KERNELPACK_PEER(colsum_32x128) {
  column_sums<32, 128>(args);
  return 0;
}
KERNELPACK_PEER(rowshift_32x40) {
  // The rowwise broadcast adds the same 40 bias values to each of the 32 rows.
  Out<Rows<32, 40>>(p(args, KP_ROWSHIFT_32X40_SHIFTED)) =
      In<Rows<32, 40>>(p(args, KP_ROWSHIFT_32X40_ROWS)).rowwise() +
      In<Rows<1, 40>>(p(args, KP_ROWSHIFT_32X40_BIAS));
  return 0;
}
KERNELPACK_PEER(rowshift_1x40) {
  Out<Vec<40>>(p(args, KP_ROWSHIFT_1X40_SHIFTED)) =
      In<Vec<40>>(p(args, KP_ROWSHIFT_1X40_ROWS)) + In<Vec<40>>(p(args, KP_ROWSHIFT_1X40_BIAS));
  return 0;
}
KERNELPACK_PEER(unitfold_128) {
  unit_sums<128>(args);
  return 0;
}
KERNELPACK_PEER(unitfold_40) {
  unit_sums<40>(args);
  return 0;
}
KERNELPACK_PEER(unitfold_1) {
  // Adding 0.0f turns -0.0 into +0.0 and leaves other numbers as they are.
  f(args, KP_UNITFOLD_1_SUMS) = 0.0f + f(args, KP_UNITFOLD_1_VALUES);
  return 0;
}
KERNELPACK_PEER(dot_40) {
  // dot() exists for Matrix vectors, not for Arrays, hence Rows<40, 1> here.
  f(args, KP_DOT_40_DOT) =
      In<Rows<40, 1>>(p(args, KP_DOT_40_LHS)).dot(In<Rows<40, 1>>(p(args, KP_DOT_40_RHS)));
  return 0;
}
KERNELPACK_PEER(rowpeak_32x40) {
  Out<Rows<32, 1>>(p(args, KP_ROWPEAK_32X40_ROW_MAX)) =
      In<Rows<32, 40>>(p(args, KP_ROWPEAK_32X40_MATRIX)).rowwise().maxCoeff();
  return 0;
}
KERNELPACK_PEER(gapsq_32a) {
  // The list follows the member order of GapSlots; the 32a and 32b entries differ only in the slot
  // numbers they pass.
  gaps<32>(args, {KP_GAPSQ_32A_BASE, KP_GAPSQ_32A_SCALED, KP_GAPSQ_32A_ESTIMATE, KP_GAPSQ_32A_WEIGHT,
                  KP_GAPSQ_32A_WEIGHTED_GAP, KP_GAPSQ_32A_GAP_SQ});
  return 0;
}
KERNELPACK_PEER(gapsq_32b) {
  gaps<32>(args, {KP_GAPSQ_32B_BASE, KP_GAPSQ_32B_SCALED, KP_GAPSQ_32B_ESTIMATE, KP_GAPSQ_32B_WEIGHT,
                  KP_GAPSQ_32B_WEIGHTED_GAP, KP_GAPSQ_32B_GAP_SQ});
  return 0;
}
KERNELPACK_PEER(centerscale_40) {
  Out<Vec<40>>(p(args, KP_CENTERSCALE_40_RESULT)) =
      (In<Vec<40>>(p(args, KP_CENTERSCALE_40_SOURCE)) - f(args, KP_CENTERSCALE_40_SHIFT)) *
      In<Vec<40>>(p(args, KP_CENTERSCALE_40_MULTIPLIER));
  return 0;
}
KERNELPACK_PEER(lnscore_1) {
  const float x = f(args, KP_LNSCORE_1_LOG_ARG);
  // Target minus estimate, the opposite sign to gap in gaps(), and with no special case for base
  // -1.
  const float gap =
      f(args, KP_LNSCORE_1_SCALED) * 0.9f + f(args, KP_LNSCORE_1_BASE) - f(args, KP_LNSCORE_1_ESTIMATE);
  f(args, KP_LNSCORE_1_RECIP_TERM) = -1.0f / x * gap;
  f(args, KP_LNSCORE_1_LOG_TERM) = std::log(x) * gap;
  return 0;
}
KERNELPACK_PEER(gapsq_1) {
  const float gap =
      f(args, KP_GAPSQ_1_SCALED) * 0.9f + f(args, KP_GAPSQ_1_BASE) - f(args, KP_GAPSQ_1_ESTIMATE);
  // With scaled 2, base 0.5 and estimate 3, gap is -0.7, giving 1.4 here and 0.49 below.
  f(args, KP_GAPSQ_1_NEG_DOUBLE_GAP) = -2.0f * gap;
  f(args, KP_GAPSQ_1_GAP_SQ) = gap * gap;
  return 0;
}
KERNELPACK_PEER(momentstep_40) {
  adam<40>(args, KP_ADAM_SLOTS(MOMENTSTEP_40));
  return 0;
}
KERNELPACK_PEER(momentstep_1) {
  adam<1>(args, KP_ADAM_SLOTS(MOMENTSTEP_1));
  return 0;
}
KERNELPACK_PEER(copy_144) {
  copy<144>(args);
  return 0;
}
KERNELPACK_PEER(copy_32) {
  copy<32>(args);
  return 0;
}
KERNELPACK_PEER(copy_1) {
  std::memcpy(args[KP_COPY_1_DST], args[KP_COPY_1_SRC], 4);
  return 0;
}
KERNELPACK_PEER(decay_1) {
  // Falls from 0.9 at x = 0 towards 0.05 as x grows.
  f(args, KP_DECAY_1_Y) = std::exp(-f(args, KP_DECAY_1_X)) * 0.85f + 0.05f;
  return 0;
}
KERNELPACK_PEER(scale_1) {
  f(args, KP_SCALE_1_Y) = f(args, KP_SCALE_1_X) * 0.999f;
  return 0;
}
KERNELPACK_PEER(incf_1) {
  f(args, KP_INCF_1_Y) = f(args, KP_INCF_1_X) + 1.0f;
  return 0;
}
KERNELPACK_PEER(plus_1) {
  f(args, KP_PLUS_1_Y) = f(args, KP_PLUS_1_A) + f(args, KP_PLUS_1_B);
  return 0;
}
KERNELPACK_PEER(zerominus_1) {
  f(args, KP_ZEROMINUS_1_Y) = -f(args, KP_ZEROMINUS_1_X);
  return 0;
}
KERNELPACK_PEER(inci_1) {
  // The unsigned addition wraps the largest int32 to the smallest, where a signed one would
  // overflow with undefined behaviour.
  i(args, KP_INCI_1_Y) = static_cast<std::int32_t>(static_cast<std::uint32_t>(i(args, KP_INCI_1_X)) + 1u);
  return 0;
}
KERNELPACK_PEER(period20_1) {
  // The test runs on the rounded float: 16777221 becomes 16777220 and so counts as a multiple of
  // 20. A negative multiple leaves -0.0, which also equals 0.0f.
  b(args, KP_PERIOD20_1_Y) = std::fmod(static_cast<float>(i(args, KP_PERIOD20_1_X)), 20.0f) == 0.0f;
  return 0;
}
KERNELPACK_PEER(pick_1) {
  // Equal values or a NaN make the comparison false and pick IF_NOT_LESS. Copying 4 raw bytes
  // keeps the chosen value's bits whatever its type.
  std::memcpy(
      args[KP_PICK_1_Y],
      f(args, KP_PICK_1_A) < f(args, KP_PICK_1_B) ? args[KP_PICK_1_IF_LESS] : args[KP_PICK_1_IF_NOT_LESS], 4);
  return 0;
}
KERNELPACK_PEER(roundtrip_1) {
  // Integers beyond 2^24 may round, so 16777217 comes back as 16777216.
  const float y = static_cast<float>(i(args, KP_ROUNDTRIP_1_X));
  f(args, KP_ROUNDTRIP_1_Y_FLOAT) = y;
  i(args, KP_ROUNDTRIP_1_Y_INT) = static_cast<std::int32_t>(y);
  return 0;
}
KERNELPACK_PEER(below3_1) {
  b(args, KP_BELOW3_1_Y) = f(args, KP_BELOW3_1_X) < 3.0f;
  return 0;
}
KERNELPACK_PEER(itof_1) {
  f(args, KP_ITOF_1_Y) = static_cast<float>(i(args, KP_ITOF_1_X));
  return 0;
}
KERNELPACK_PEER(ftoi_1) {
  // The cast truncates towards zero: -2.7 gives -2.
  i(args, KP_FTOI_1_Y) = static_cast<std::int32_t>(f(args, KP_FTOI_1_X));
  return 0;
}
// Works on bytes rather than bool, so any nonzero input byte gives 0 and zero gives 1.
KERNELPACK_PEER(invert_1) {
  *static_cast<std::uint8_t*>(args[KP_INVERT_1_Y]) =
      *static_cast<const std::uint8_t*>(args[KP_INVERT_1_X]) == 0;
  return 0;
}
KERNELPACK_PEER(one_1) {
  i(args, KP_ONE_1_Y) = 1;
  return 0;
}
