// How fast this machine retires 16-byte stores into L1, in core cycles per
// store, for the store patterns of the pack's kernels. The cycle is timed
// from a chain of dependent 64-bit imul (three cycles each on x86-64 cores
// of the last decade), so the figures hold whatever the clock speed.
//
//   kernelpack_store_rate      (pin it: taskset -c N)
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>

namespace {

alignas(64) char buffer[1 << 16];

std::uint64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

double ns_per_cycle() {
  constexpr long n = 50000000;
  long x = 1;
  const long one = 1;
  const std::uint64_t t0 = now_ns();
  for (long i = 0; i < n; ++i) {
    asm volatile("imul %1, %0\n\timul %1, %0\n\timul %1, %0\n\timul %1, %0" : "+r"(x) : "r"(one));
  }
  return static_cast<double>(now_ns() - t0) / (4.0 * 3.0 * n);
}

constexpr long kRepetitions = 20000;

// Four stores to p, p + stride, p + 2 stride, p + 3 stride, then on by
// 4 stride, over `bytes`.
template <bool Vector>
double strided(long bytes, long stride) {
  long stores = 0;
  const std::uint64_t t0 = now_ns();
  for (long r = 0; r < kRepetitions; ++r) {
    for (long o = 0; o < bytes; o += 4 * stride) {
      char* p = buffer + o;
      if constexpr (Vector) {
        asm volatile(
            "movaps %%xmm0, (%0)\n\tmovaps %%xmm0, (%0,%1,1)\n\tmovaps %%xmm0, (%0,%1,2)\n\t"
            "lea (%0,%1,2), %%rax\n\tmovaps %%xmm0, (%%rax,%1,1)" ::"r"(p),
            "r"(stride)
            : "memory", "rax");
      } else {
        asm volatile(
            "mov %%rcx, (%0)\n\tmov %%rcx, (%0,%1,1)\n\tmov %%rcx, (%0,%1,2)\n\t"
            "lea (%0,%1,2), %%rax\n\tmov %%rcx, (%%rax,%1,1)" ::"r"(p),
            "r"(stride)
            : "memory", "rax", "rcx");
      }
      stores += 4;
    }
  }
  return static_cast<double>(now_ns() - t0) / static_cast<double>(stores);
}

// rowshift_32x40's stores: the two blocks of a column pair in one row, then
// the same pair 160 bytes on, over the 5120-byte output.
double column_pairs() {
  long stores = 0;
  const std::uint64_t t0 = now_ns();
  for (long r = 0; r < kRepetitions; ++r) {
    for (long c = 0; c < 160; c += 32) {
      for (long o = c; o < 5120; o += 320) {
        asm volatile(
            "movaps %%xmm0, (%0)\n\tmovaps %%xmm0, 16(%0)\n\t"
            "movaps %%xmm0, 160(%0)\n\tmovaps %%xmm0, 176(%0)" ::"r"(buffer + o)
            : "memory");
        stores += 4;
      }
    }
  }
  return static_cast<double>(now_ns() - t0) / static_cast<double>(stores);
}

}  // namespace

int main() {
  const double cycle = ns_per_cycle();
  std::printf("cycles per store (L1)                    movaps  8-byte mov\n");
  for (long bytes : {1024L, 5120L, 16384L}) {
    for (long stride : {16L, 64L}) {
      std::printf("%5ld bytes, one store every %2ld bytes    %6.2f  %6.2f\n", bytes, stride,
                  strided<true>(bytes, stride) / cycle, strided<false>(bytes, stride) / cycle);
    }
  }
  std::printf("rowshift_32x40's column pairs            %6.2f\n", column_pairs() / cycle);
  return 0;
}
