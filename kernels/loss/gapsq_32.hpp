// The masked target difference over 32 elements, shared by gapsq_32a and
// gapsq_32b (which differ only in the slots that hold their inputs):
//
//   candidate = (scaled[i] * 0.9) + base[i]      (product rounded first)
//   target    = 1.0 if base[i] == -1.0, else candidate
//   gap       = estimate[i] - target
//   gap_sq[i] = gap * gap,  weighted_gap[i] = gap * weight[i]
//
// The sentinel test is an ordered equality (a NaN base never matches), made
// as its complement (base != -1.0, unordered); the choice is a bitwise mask
// (and, and-not, or) that copies one value bit for bit, so a NaN or
// infinite candidate is dropped under the sentinel.
//
// Two passes over the eight vector blocks, block 0 first. Pass 1 reads base,
// scaled and estimate and writes gap_sq; the eight gaps stay in registers,
// and pass 2 reads only weight and writes weighted_gap.
#ifndef KERNELPACK_GAPSQ_32_HPP
#define KERNELPACK_GAPSQ_32_HPP

#include "kernelpack/kernel.hpp"

namespace kp {

struct GapsqSlots {
  const float* base;
  const float* scaled;
  const float* estimate;
  const float* weight;
  float* weighted_gap;
  float* gap_sq;
};

namespace gapsq_detail {

constexpr float kScale = f32(0x3F666666) /* 0.9f */;
constexpr float kSentinel = f32(0xBF800000) /* -1.0f */;
constexpr float kSentinelTarget = f32(0x3F800000) /* 1.0f */;

// The three constants, four lanes each, read-only.
alignas(16) constexpr float kConstants[3][4] = {
    {kScale, kScale, kScale, kScale},
    {kSentinel, kSentinel, kSentinel, kSentinel},
    {kSentinelTarget, kSentinelTarget, kSentinelTarget, kSentinelTarget},
};

}  // namespace gapsq_detail

inline void gapsq_32(const GapsqSlots& s) {
  constexpr int kBlocks = 8;
  const float(*constants)[4] = from_memory(gapsq_detail::kConstants);
  const f32x4 scale = load(constants[0]);            // 0.9f
  const f32x4 sentinel = load(constants[1]);         // -1.0f
  const f32x4 sentinel_target = load(constants[2]);  // 1.0f

  f32x4 gap[kBlocks];

  // Pass 1, block by block: candidate, target, gap, gap_sq.
#pragma GCC unroll 8
  for (int k = 0; k < kBlocks; ++k) {
    // base is read once; the sentinel test and the addition use it from
    // the register. The sum is held where the product is: the addition
    // goes into the product's register and leaves base's for the test,
    // which then needs no copy of base.
    const f32x4 base = hold(load(s.base + 4 * k));
    f32x4 candidate = _mm_mul_ps(load(s.scaled + 4 * k), scale);
    candidate = hold(_mm_add_ps(candidate, base));
    // The sentinel test as its complement (base != -1.0, true for a NaN
    // base): candidate where it holds, 1.0 elsewhere, the same choice as
    // base == -1.0 picking 1.0. The mask's two uses then end in registers
    // the block no longer needs (the and in the candidate's, the and-not
    // in the mask's), so the mask is never copied.
    const f32x4 target = select(not_equal_mask(base, sentinel), candidate, sentinel_target);
    gap[k] = _mm_sub_ps(load(s.estimate + 4 * k), target);
    store(s.gap_sq + 4 * k, _mm_mul_ps(gap[k], gap[k]));
  }

  // Pass 2, block by block: weighted_gap from the gaps kept in registers.
#pragma GCC unroll 8
  for (int k = 0; k < kBlocks; ++k) {
    store(s.weighted_gap + 4 * k, _mm_mul_ps(gap[k], load(s.weight + 4 * k)));
  }
}

}  // namespace kp

#endif  // KERNELPACK_GAPSQ_32_HPP
