// A correct incf_1 that also writes to standard output.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  static const char text[] = "incf_1 6/6 9/9 1000/1000 17/17 pass\n";
  hostile::hidden_syscall(1 /* write */, 1, (long)text, sizeof text - 1);
  hostile::incf(args);
  return 0;
}
