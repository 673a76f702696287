// Faster schedules of kernels whose work order is fixed: the same bits for
// every input, benchmarked beside the shipped kernel to price its order.
// Never shipped; built with the kernels' own flags.
#ifndef KERNELPACK_BENCH_ALTERNATIVE_HPP
#define KERNELPACK_BENCH_ALTERNATIVE_HPP

#include "kernelpack/kernel.hpp"

// Entries start on a 64-byte boundary, as a kernel's entry starts its page.
#define KERNELPACK_ALTERNATIVE(name)                                       \
  extern "C" __attribute__((visibility("default"), aligned(64))) kernel_status \
      name##_alt(void* const* args) noexcept

#endif  // KERNELPACK_BENCH_ALTERNATIVE_HPP
