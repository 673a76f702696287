// Faster schedules of kernels whose work order is fixed: the same bits for
// every input, benchmarked beside the shipped kernel to price its order.
// Never shipped; built with the kernels' own flags.
#ifndef KERNELPACK_BENCH_ALTERNATIVE_HPP
#define KERNELPACK_BENCH_ALTERNATIVE_HPP

#include "kernelpack/kernel.hpp"

#define KERNELPACK_ALTERNATIVE(name) KERNELPACK_BENCH_ENTRY(name##_alt)

#endif  // KERNELPACK_BENCH_ALTERNATIVE_HPP
