// Calls rowshift_1x40 once from the default kernel folder and checks the
// sum: 1.5 + 0.25 = 1.75. Prints where the kernel came from; 0 on success.
#pragma once

#include <kernelpack/host.h>
#include <kernelpack/slots.h>

#include <cstdio>

inline int run_kernel(const char* who) {
  const kp::catalog::Kernel* k = kp::catalog::find("rowshift_1x40");
  if (k == nullptr) return 1;
  try {
    const kp::host::Library lib = kp::host::Library::open(kp::host::default_kernel_dir(), *k);
    kp::host::Frame frame(*k);
    frame.fill(KP_ROWSHIFT_1X40_ROWS, 0x3FC00000u);  // rows: 1.5
    frame.fill(KP_ROWSHIFT_1X40_BIAS, 0x3E800000u);  // bias: 0.25
    const kernel_status status = frame.call(lib.entry());
    for (std::size_t i = 0; i < 40; ++i) {
      if (frame.get(KP_ROWSHIFT_1X40_SHIFTED, i) != 0x3FE00000u) {  // 1.75
        std::printf("%s: shifted[%zu] = 0x%08X, expected 0x3FE00000\n", who, i,
                    frame.get(KP_ROWSHIFT_1X40_SHIFTED, i));
        return 1;
      }
    }
    std::printf("%s: %s from %s returned %d, shifted = 1.75\n", who, k->name.data(), lib.path().c_str(),
                status);
    return status;
  } catch (const kp::host::Error& e) {
    std::printf("%s: %s\n", who, e.what());
    return 1;
  }
}
