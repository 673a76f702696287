// What a kernel source shares with every other: the entry's export, typed
// access to the argument array, constants spelled by their bits, and the
// named vector steps that kernels repeat.
//
// Kernels are built freestanding (no libc, no C++ runtime): everything here
// is inline and compiles to plain SSE/SSE2 instructions.
#ifndef KERNELPACK_KERNEL_HPP
#define KERNELPACK_KERNEL_HPP

#include <emmintrin.h>
#include <stdint.h>

#include "kernelpack/contract.h"
#include "kernelpack/entry.hpp"     // KERNELPACK_ENTRY(name): the one exported symbol, NAME_kernel
#include "kernelpack/platform.hpp"  // the processor's rules these helpers follow

namespace kp {

using f32x4 = __m128;
using i32x4 = __m128i;

// Slot k of the argument array, read once as a typed pointer.
template <class T>
inline const T* in(void* const* args, int k) {
  return static_cast<const T*>(args[k]);
}
template <class T>
inline T* out(void* const* args, int k) {
  return static_cast<T*>(args[k]);
}

// A float32 constant named by its bit pattern: f32(0x3F666666) is 0.9f.
constexpr float f32(uint32_t bits) { return __builtin_bit_cast(float, bits); }

// The bit pattern of a float32, and back.
constexpr uint32_t bits(float x) { return __builtin_bit_cast(uint32_t, x); }

// int-to-float conversion: the nearest float32, ties to even (cvtsi2ss).
inline float to_f32(int32_t x) { return _mm_cvtss_f32(_mm_cvtsi32_ss(_mm_setzero_ps(), x)); }

// float-to-int conversion: truncation toward zero (cvttss2si). NaN, both
// infinities and every value outside [-2^31, 2^31) give
// platform::kBadConversion.
inline int32_t to_i32(float x) { return _mm_cvttss_si32(_mm_set_ss(x)); }

// One 16-byte block as raw bits, for moves that never look at the values;
// p must be 16-byte aligned.
inline i32x4 load_block(const void* p) { return _mm_load_si128(static_cast<const i32x4*>(p)); }
inline void store_block(void* p, i32x4 v) { _mm_store_si128(static_cast<i32x4*>(p), v); }

// Four-lane views of one vector block; p must be 16-byte aligned.
inline f32x4 load(const float* p) { return _mm_load_ps(p); }
inline void store(float* p, f32x4 v) { _mm_store_ps(p, v); }
inline f32x4 splat(float x) { return _mm_set1_ps(x); }
inline f32x4 zero() { return _mm_setzero_ps(); }  // four lanes of +0.0

// The max step M(r, x), lane by lane: platform::max_takes_first(r, x) picks
// r, else x. The comparison is ordered, so a NaN in either operand, or two
// zeros of any sign, give x. One operand is returned bit for bit (maxps:
// the running value first).
inline f32x4 max_step(f32x4 r, f32x4 x) { return _mm_max_ps(r, x); }
inline f32x4 max_step_lane0(f32x4 r, f32x4 x) { return _mm_max_ss(r, x); }

// Lane-wise a == b as an ordered comparison: all ones or all zeros.
inline f32x4 equal_mask(f32x4 a, f32x4 b) { return _mm_cmpeq_ps(a, b); }

// Its complement, lane by lane: all ones where a != b or either is NaN
// (cmpneqps, an unordered comparison), all zeros where a == b.
inline f32x4 not_equal_mask(f32x4 a, f32x4 b) { return _mm_cmpneq_ps(a, b); }

// Bitwise choice: lanes of a where mask is all ones, lanes of b elsewhere.
// Written and-not first: GCC then ands a in a's own register and leaves the
// mask's to the and-not, with no copy of the mask (the same bits either way).
inline f32x4 select(f32x4 mask, f32x4 a, f32x4 b) {
  return _mm_or_ps(_mm_andnot_ps(mask, b), _mm_and_ps(mask, a));
}

// Lane j of a vector as a float32 (lane 0 is the low one).
template <int J>
inline float lane(f32x4 v) {
  return _mm_cvtss_f32(_mm_shuffle_ps(v, v, _MM_SHUFFLE(J, J, J, J)));
}

// A compiler barrier: no instruction, but memory accesses written before it
// stay before it and those after it stay after it, and memory is read afresh
// after it. It keeps a stated order of memory accesses (and running values
// that live in an output buffer) from being rearranged by the compiler.
inline void keep_memory_order() { asm volatile("" ::: "memory"); }

// One element read at this point of a kernel's stated order of memory
// accesses: the read is neither repeated, dropped nor moved past another
// read_in_order (or any write to memory that may alias it).
template <class T>
inline T read_in_order(const T* p) {
  return *static_cast<const volatile T*>(p);
}

// v, held in a register at this point: its uses take it from the register
// (the compiler does not read it from memory a second time) and its
// register is not given to another value before here. No instruction.
inline f32x4 hold(f32x4 v) {
  asm volatile("" : "+x"(v));
  return v;
}

// A kernel's read-only constant table, read from memory as it stands: the
// compiler may not fold the values into other constants of its own.
template <class T>
inline const T* from_memory(const T* table) {
  asm("" : "+r"(table));
  return table;
}

}  // namespace kp

#endif  // KERNELPACK_KERNEL_HPP
