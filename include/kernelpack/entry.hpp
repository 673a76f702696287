// The export of a plug-in's one entry, written once for every plug-in built
// freestanding beside the pack: the kernels, the benchmark's touch bounds,
// alternatives and peers, and kpack's deliberately wrong test kernels.
#ifndef KERNELPACK_ENTRY_HPP
#define KERNELPACK_ENTRY_HPP

#include "kernelpack/contract.h"

// Declares, and with a body that follows defines, the exported entry
//   extern "C" kernel_status SYMBOL(void* const* args) noexcept
// unmangled and visible in a library built with -fvisibility=hidden. More
// function attributes may follow the symbol: (f, aligned(64)).
#define KERNELPACK_EXPORT_ENTRY(symbol, ...)                                                         \
  extern "C" __attribute__((visibility("default") __VA_OPT__(, ) __VA_ARGS__)) kernel_status symbol( \
      void* const* args) noexcept

// A kernel's entry: NAME_kernel, the one symbol of NAME.so.
#define KERNELPACK_ENTRY(name) KERNELPACK_EXPORT_ENTRY(name##_kernel)

// A benchmark plug-in's entry. It starts on a 64-byte boundary, as a
// kernel's entry starts its page, so that no plug-in pays for a fetch block
// that the kernel beside it does not.
#define KERNELPACK_BENCH_ENTRY(symbol) KERNELPACK_EXPORT_ENTRY(symbol, aligned(64))

#endif  // KERNELPACK_ENTRY_HPP
