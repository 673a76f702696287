// A host that calls only proven kernels: at start-up it opens each kernel
// it needs through the trust component, which proves the library's bytes
// against the kernel's definition and loads exactly those bytes, or
// refuses with the reason. Then it calls them like any host.
//
//   kernelpack_trusted_host [KERNEL_DIR]
//
// KERNEL_DIR defaults to the installed kernels. Prints one line per kernel
// and exits 0 when each was proven and gave the expected bits, 1 when one
// was refused or gave other bits, 2 on a usage error.
#include <kernelpack/trust.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>

namespace {

std::uint32_t bits_of(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

float float_of(std::uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// scale_1: y = x * 0.999 (0x3F7FBE77); incf_1: y = x + 1.0.
int run(const std::filesystem::path& dir) {
  const auto start = std::chrono::steady_clock::now();
  const kp::trust::Library scale = kp::trust::Library::open(dir, *kp::catalog::find("scale_1"));
  const kp::trust::Library incf = kp::trust::Library::open(dir, *kp::catalog::find("incf_1"));
  const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::cout << "proven and loaded scale_1, incf_1 in " << ms << " ms\n";

  alignas(16) float x = 2.0f, y = 0.0f;
  int failures = 0;
  scale.call(kp_scale_1_args{.x = &x, .y = &y});
  volatile float factor = float_of(0x3F7FBE77); /* 0.999f */
  const std::uint32_t scaled = bits_of(2.0f * factor);
  std::cout << "scale_1(2) = " << y << (bits_of(y) == scaled ? "" : " WRONG") << '\n';
  failures += bits_of(y) != scaled;
  incf.call(kp_incf_1_args{.x = &x, .y = &y});
  std::cout << "incf_1(2) = " << y << (y == 3.0f ? "" : " WRONG") << '\n';
  failures += y != 3.0f;
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::cerr << "usage: kernelpack_trusted_host [KERNEL_DIR]\n";
    return 2;
  }
  try {
    return run(argc == 2 ? std::filesystem::path(argv[1]) : kp::host::default_kernel_dir());
  } catch (const kp::trust::Refused& e) {
    std::cout << "refused: " << e.what() << '\n';
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "kernelpack_trusted_host: " << e.what() << '\n';
    return 1;
  }
}
