// Loads rowshift_1x40 from the installed plug-in folder with the installed
// host library, calls it once and checks the sum: 1.5 + 0.25 = 1.75.
#include <kernelpack/contract.h>
#include <kernelpack/host/host.h>

#include <cstdio>
#include <cstring>

int main() {
  const kp::catalog::Kernel* k = kp::catalog::find("rowshift_1x40");
  if (k == nullptr) return 1;
  const kp::host::Library lib = kp::host::Library::open(PLUGIN_DIR, *k);
  kp::host::Frame frame(*k);
  frame.fill(1, 0x3FC00000u);  // rows: 1.5
  frame.fill(2, 0x3E800000u);  // bias: 0.25
  const kernel_status status = frame.call(lib.entry());
  for (std::size_t i = 0; i < 40; ++i) {
    if (frame.get(3, i) != 0x3FE00000u) {  // 1.75
      std::printf("shifted[%zu] = 0x%08X, expected 0x3FE00000\n", i, frame.get(3, i));
      return 1;
    }
  }
  std::printf("%s from %s returned %d, shifted = 1.75\n", k->name.data(), lib.path().c_str(),
              status);
  return status;
}
