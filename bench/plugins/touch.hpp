// The touch bound of a kernel: an entry with the kernel's argument array
// that moves exactly the kernel's bytes and computes nothing. Inputs are
// read, outputs written, in-place slots read and written back; vector slots
// as aligned 16-byte blocks, the others one element at a time. An empty asm
// keeps every loaded value alive, so the compiler drops no load.
//
// Order: the element-wise inputs first (the kernels read their scalars
// before their blocks), then the vector slots interleaved block by block,
// as the kernels interleave them (block k of every slot that has one, in
// slot order, before block k + 1), then the element-wise outputs. Blocks go
// straight-line up to 64 in a row and in loops of 64 beyond; no branch
// depends on a slot's size at run time.
//
// The entries themselves are generated from the catalog at build time
// (gen_touch.cpp), one template instance per kernel shape:
//   return kp::touch::touch<Blocks<1, read, 320>, Blocks<2, write, 10>>(args);
#ifndef KERNELPACK_BENCH_TOUCH_HPP
#define KERNELPACK_BENCH_TOUCH_HPP

#include <emmintrin.h>
#include <stdint.h>

#include "kernelpack/contract.h"
#include "kernelpack/entry.hpp"

#define KERNELPACK_TOUCH(name) KERNELPACK_BENCH_ENTRY(name##_touch)

namespace kp::touch {

enum Role { read, write, update };

// Slot `Slot` moved as `Count` aligned 16-byte blocks.
template <int Slot, Role R, int Count>
struct Blocks {
  static constexpr int slot = Slot, blocks = Count;
  static void move(void* const* args, int k) {
    __m128i* b = static_cast<__m128i*>(args[Slot]) + k;
    if constexpr (R == read) {
      const __m128i v = _mm_load_si128(b);
      asm volatile("" : : "x"(v));
    } else if constexpr (R == write) {
      __m128i z = _mm_setzero_si128();
      asm("" : "+x"(z));
      _mm_store_si128(b, z);
    } else {
      __m128i v = _mm_load_si128(b);
      asm volatile("" : "+x"(v));
      _mm_store_si128(b, v);
    }
  }
  static void move_elements(void* const*, bool) {}
};

template <int Width>
struct Word {
  using type = uint32_t;
};
template <>
struct Word<1> {
  using type = uint8_t;
};

// Slot `Slot` moved as `Count` elements of `Width` bytes (4 or 1).
template <int Slot, Role R, int Count, int Width>
struct Elements {
  static constexpr int slot = Slot, blocks = 0;
  static void move(void* const*, int) {}
  // Inputs and in-place slots move before the blocks, outputs after.
  static void move_elements(void* const* args, bool before_blocks) {
    if (before_blocks != (R != write)) return;
    using T = typename Word<Width>::type;
    T* e = static_cast<T*>(args[Slot]);
#pragma GCC unroll 32
    for (int i = 0; i < Count; ++i) {
      if constexpr (R == read) {
        const T v = e[i];
        asm volatile("" : : "r"(v));
      } else if constexpr (R == write) {
        T z = 0;
        asm("" : "+r"(z));
        e[i] = z;
      } else {
        T v = e[i];
        asm volatile("" : "+r"(v));
        e[i] = v;
      }
    }
  }
};

// The smallest block count above `lo` among the slots, or 0.
template <class... S>
constexpr int next_count(int lo) {
  const int counts[] = {S::blocks..., 0};
  int best = 0;
  for (int c : counts) {
    if (c > lo && (best == 0 || c < best)) best = c;
  }
  return best;
}

// Blocks lo to hi - 1 of every slot that has at least hi blocks.
template <int Lo, int Hi, class... S>
inline void segment(void* const* args) {
#pragma GCC unroll 64
  for (int k = Lo; k < Hi; ++k) {
    ((S::blocks >= Hi ? S::move(args, k) : void()), ...);
  }
}

template <int Lo, class... S>
inline void segments(void* const* args) {
  constexpr int hi = next_count<S...>(Lo);
  if constexpr (hi > 0) {
    segment<Lo, hi, S...>(args);
    segments<hi, S...>(args);
  }
}

template <class... S>
inline kernel_status touch(void* const* args) {
  // The slots' pointers, read once: 16-byte stores may alias anything, and
  // would otherwise make the compiler read the argument array again.
  void* const slots[] = {nullptr, args[S::slot]...};
  (S::move_elements(slots, true), ...);
  segments<0, S...>(slots);
  (S::move_elements(slots, false), ...);
  return 0;
}

}  // namespace kp::touch

#endif  // KERNELPACK_BENCH_TOUCH_HPP
