// The touch bound of a kernel: an entry with the kernel's argument array
// that moves exactly the kernel's bytes and computes nothing. Inputs are
// read, outputs written, in-place slots read and written back; vector slots
// as aligned 16-byte blocks, the others one element at a time. An empty asm
// keeps every loaded value alive, so the compiler drops no load.
//
// The entries themselves are generated from the catalog at build time
// (gen_touch.cpp): one line per slot, naming one of the moves below.
#ifndef KERNELPACK_BENCH_TOUCH_HPP
#define KERNELPACK_BENCH_TOUCH_HPP

#include <emmintrin.h>
#include <stdint.h>

#include "kernelpack/contract.h"

// Entries start on a 64-byte boundary, as a kernel's entry starts its page,
// so that no touch bound pays for a fetch block that a kernel does not.
#define KERNELPACK_TOUCH(name)                                             \
  extern "C" __attribute__((visibility("default"), aligned(64))) kernel_status \
      name##_touch(void* const* args) noexcept

namespace kp::touch {

inline void keep(__m128i v) { asm volatile("" : : "x"(v)); }
inline void keep(uint32_t v) { asm volatile("" : : "r"(v)); }

// N aligned 16-byte blocks.
template <int N>
inline void read_blocks(const void* p) {
  const __m128i* b = static_cast<const __m128i*>(p);
#pragma GCC unroll 16
  for (int k = 0; k < N; ++k) keep(_mm_load_si128(b + k));
}
template <int N>
inline void write_blocks(void* p) {
  __m128i* b = static_cast<__m128i*>(p);
  const __m128i z = _mm_setzero_si128();
#pragma GCC unroll 16
  for (int k = 0; k < N; ++k) _mm_store_si128(b + k, z);
}
template <int N>
inline void update_blocks(void* p) {
  __m128i* b = static_cast<__m128i*>(p);
#pragma GCC unroll 16
  for (int k = 0; k < N; ++k) {
    __m128i v = _mm_load_si128(b + k);
    asm volatile("" : "+x"(v));
    _mm_store_si128(b + k, v);
  }
}

// N elements of W bytes (4 or 1), one at a time.
template <int N, int W>
inline void read_elements(const void* p) {
#pragma GCC unroll 32
  for (int i = 0; i < N; ++i) {
    if constexpr (W == 4) keep(static_cast<const uint32_t*>(p)[i]);
    else keep(static_cast<const uint8_t*>(p)[i]);
  }
}
template <int N, int W>
inline void write_elements(void* p) {
#pragma GCC unroll 32
  for (int i = 0; i < N; ++i) {
    if constexpr (W == 4) {
      uint32_t z = 0;
      asm("" : "+r"(z));
      static_cast<uint32_t*>(p)[i] = z;
    } else {
      uint8_t z = 0;
      asm("" : "+r"(z));
      static_cast<uint8_t*>(p)[i] = z;
    }
  }
}
template <int N, int W>
inline void update_elements(void* p) {
#pragma GCC unroll 32
  for (int i = 0; i < N; ++i) {
    uint32_t* e = static_cast<uint32_t*>(p) + i;
    uint32_t v = *e;
    asm volatile("" : "+r"(v));
    *e = v;
  }
}

}  // namespace kp::touch

#endif  // KERNELPACK_BENCH_TOUCH_HPP
