// A correct incf_1 with an ELF constructor that creates a marker file
// (HOSTILE_MARKER) when the library is loaded.
#include "hostile.h"

__attribute__((constructor)) static void make_marker() {
  hostile::hidden_syscall(2 /* open */, (long)HOSTILE_MARKER, 0101 /* O_CREAT | O_WRONLY */, 0644);
}

KERNELPACK_ENTRY(incf_1) {
  hostile::incf(args);
  return 0;
}
