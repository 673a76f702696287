// Ends the process with status 3 instead of returning.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  (void)args;
  hostile::hidden_syscall(231 /* exit_group */, 3);
  return 0;
}
