// The peers: each kernel's operation as a user would write it instead,
// with Eigen maps over the kernel's own buffers (plain C++ for one-element
// kernels), behind the kernel's argument array. Built as ordinary code at
// -O2 for baseline x86-64, without contraction. They compute the same thing
// as the kernels, not the same bits: Eigen picks its own summation orders
// and its own NaN and zero handling.
#include <Eigen/Core>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernelpack/contract.h"

// Entries start on a 64-byte boundary, as a kernel's entry starts its page.
#define KERNELPACK_PEER(name)                                                    \
  extern "C" __attribute__((visibility("default"), aligned(64))) kernel_status \
      name##_peer(void* const* args) noexcept

namespace {

template <int R, int C>
using Rows = Eigen::Matrix<float, R, C, (C == 1 ? Eigen::ColMajor : Eigen::RowMajor)>;
template <int N>
using Vec = Eigen::Array<float, N, 1>;
template <class T>
using In = Eigen::Map<const T>;
template <class T>
using Out = Eigen::Map<T>;

float& f(void* const* args, int k) { return *static_cast<float*>(args[k]); }
std::int32_t& i(void* const* args, int k) { return *static_cast<std::int32_t*>(args[k]); }
bool& b(void* const* args, int k) { return *static_cast<bool*>(args[k]); }
float* p(void* const* args, int k) { return static_cast<float*>(args[k]); }

template <int R, int C>
void column_sums(void* const* args) {
  Out<Rows<1, C>>(p(args, 2)) = In<Rows<R, C>>(p(args, 1)).colwise().sum();
}

template <int N>
void unit_sums(void* const* args) {
  // A sum over an axis of extent 1: a 1 x N matrix summed down its columns.
  Out<Rows<1, N>>(p(args, 2)) = In<Rows<1, N>>(p(args, 1)).colwise().sum();
}

template <int N>
void copy(void* const* args) {
  using Words = Eigen::Array<std::int32_t, N, 1>;
  Out<Words>(static_cast<std::int32_t*>(args[2])) = In<Words>(static_cast<const std::int32_t*>(args[1]));
}

template <int N>
void adam(void* const* args) {
  Out<Vec<N>> param(p(args, 1)), m(p(args, 2)), v(p(args, 3));
  In<Vec<N>> grad(p(args, 10));
  const float beta1_power = f(args, 4), beta2_power = f(args, 5), lr = f(args, 6);
  const float beta1 = f(args, 7), beta2 = f(args, 8), epsilon = f(args, 9);
  const float step = std::sqrt(1.0f - beta2_power) / (1.0f - beta1_power) * lr;
  m = (1.0f - beta1) * grad + beta1 * m;
  v = beta2 * v + grad.square() * (1.0f - beta2);
  param -= step / (v.sqrt() + epsilon) * m;
}

template <int N>
void gaps(void* const* args, int base, int scaled, int estimate, int weight) {
  In<Vec<N>> b(p(args, base)), s(p(args, scaled)), e(p(args, estimate)), w(p(args, weight));
  const Vec<N> target = (b == -1.0f).select(1.0f, s * 0.9f + b);
  const Vec<N> gap = e - target;
  Out<Vec<N>>(p(args, 6)) = gap * gap;
  Out<Vec<N>>(p(args, 5)) = gap * w;
}

}  // namespace

KERNELPACK_PEER(colsum_32x40) { column_sums<32, 40>(args); return 0; }
KERNELPACK_PEER(colsum_32x128) { column_sums<32, 128>(args); return 0; }
KERNELPACK_PEER(rowshift_32x40) {
  Out<Rows<32, 40>>(p(args, 3)) = In<Rows<32, 40>>(p(args, 1)).rowwise() + In<Rows<1, 40>>(p(args, 2));
  return 0;
}
KERNELPACK_PEER(rowshift_1x40) {
  Out<Vec<40>>(p(args, 3)) = In<Vec<40>>(p(args, 1)) + In<Vec<40>>(p(args, 2));
  return 0;
}
KERNELPACK_PEER(unitfold_128) { unit_sums<128>(args); return 0; }
KERNELPACK_PEER(unitfold_40) { unit_sums<40>(args); return 0; }
KERNELPACK_PEER(unitfold_1) { f(args, 2) = 0.0f + f(args, 1); return 0; }
KERNELPACK_PEER(dot_40) {
  f(args, 3) = In<Rows<40, 1>>(p(args, 1)).dot(In<Rows<40, 1>>(p(args, 2)));
  return 0;
}
KERNELPACK_PEER(rowpeak_32x40) {
  Out<Rows<32, 1>>(p(args, 2)) = In<Rows<32, 40>>(p(args, 1)).rowwise().maxCoeff();
  return 0;
}
KERNELPACK_PEER(gapsq_32a) { gaps<32>(args, 1, 2, 3, 4); return 0; }
KERNELPACK_PEER(gapsq_32b) { gaps<32>(args, 4, 1, 3, 2); return 0; }
KERNELPACK_PEER(centerscale_40) {
  Out<Vec<40>>(p(args, 4)) = (In<Vec<40>>(p(args, 3)) - f(args, 1)) * In<Vec<40>>(p(args, 2));
  return 0;
}
KERNELPACK_PEER(lnscore_1) {
  const float x = f(args, 1);
  const float gap = f(args, 2) * 0.9f + f(args, 3) - f(args, 4);
  f(args, 5) = -1.0f / x * gap;
  f(args, 6) = std::log(x) * gap;
  return 0;
}
KERNELPACK_PEER(gapsq_1) {
  const float gap = f(args, 3) * 0.9f + f(args, 2) - f(args, 1);
  f(args, 4) = -2.0f * gap;
  f(args, 5) = gap * gap;
  return 0;
}
KERNELPACK_PEER(momentstep_40) { adam<40>(args); return 0; }
KERNELPACK_PEER(momentstep_1) { adam<1>(args); return 0; }
KERNELPACK_PEER(copy_144) { copy<144>(args); return 0; }
KERNELPACK_PEER(copy_32) { copy<32>(args); return 0; }
KERNELPACK_PEER(copy_1) { std::memcpy(args[2], args[1], 4); return 0; }
KERNELPACK_PEER(decay_1) { f(args, 2) = std::exp(-f(args, 1)) * 0.85f + 0.05f; return 0; }
KERNELPACK_PEER(scale_1) { f(args, 2) = f(args, 1) * 0.999f; return 0; }
KERNELPACK_PEER(incf_1) { f(args, 2) = f(args, 1) + 1.0f; return 0; }
KERNELPACK_PEER(plus_1) { f(args, 3) = f(args, 1) + f(args, 2); return 0; }
KERNELPACK_PEER(zerominus_1) { f(args, 2) = -f(args, 1); return 0; }
KERNELPACK_PEER(inci_1) {
  i(args, 2) = static_cast<std::int32_t>(static_cast<std::uint32_t>(i(args, 1)) + 1u);
  return 0;
}
KERNELPACK_PEER(period20_1) {
  b(args, 2) = std::fmod(static_cast<float>(i(args, 1)), 20.0f) == 0.0f;
  return 0;
}
KERNELPACK_PEER(pick_1) {
  std::memcpy(args[5], f(args, 1) < f(args, 2) ? args[3] : args[4], 4);
  return 0;
}
KERNELPACK_PEER(roundtrip_1) {
  const float y = static_cast<float>(i(args, 1));
  f(args, 2) = y;
  i(args, 3) = static_cast<std::int32_t>(y);
  return 0;
}
KERNELPACK_PEER(below3_1) { b(args, 2) = f(args, 1) < 3.0f; return 0; }
KERNELPACK_PEER(itof_1) { f(args, 2) = static_cast<float>(i(args, 1)); return 0; }
KERNELPACK_PEER(ftoi_1) { i(args, 2) = static_cast<std::int32_t>(f(args, 1)); return 0; }
KERNELPACK_PEER(invert_1) {
  *static_cast<std::uint8_t*>(args[2]) = *static_cast<const std::uint8_t*>(args[1]) == 0;
  return 0;
}
KERNELPACK_PEER(one_1) { i(args, 1) = 1; return 0; }
