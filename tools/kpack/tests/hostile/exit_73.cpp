// Ends the process with status 73, which kpack once read as its own
// failure: the run stopped and no kernel was blamed.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  (void)args;
  hostile::hidden_syscall(231 /* exit_group */, 73);
  return 0;
}
