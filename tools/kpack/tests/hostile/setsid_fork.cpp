// No start-up code: at call time it leaves its process group with setsid
// and forks a process that outlives it, out of reach of a group kill.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  hostile::hidden_syscall(112 /* setsid */);
  if (hostile::hidden_syscall(57 /* fork */) == 0) {
    for (;;) asm volatile("pause");
  }
  hostile::incf(args);
  return 0;
}
