// Writes the manifest to the file named by its one argument (the build's
// share/kernelpack/kernels.json).
#include <cstdio>
#include <fstream>
#include <iostream>

#include "catalog/manifest.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kernelpack_write_manifest FILE\n";
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << kp::catalog::manifest_json();
  out.close();
  if (!out) {
    std::cerr << "kernelpack_write_manifest: cannot write " << argv[1] << '\n';
    return 1;
  }
  return 0;
}
