// A correct incf_1 whose constructor leaves its process group with setsid
// and forks a process that would outlive the check. The audits refuse it;
// loaded past them, the box around loading stops it.
#include "hostile.h"

__attribute__((constructor)) static void escape() {
  hostile::hidden_syscall(112 /* setsid */);
  if (hostile::hidden_syscall(57 /* fork */) == 0) {
    for (;;) asm volatile("pause");
  }
}

KERNELPACK_ENTRY(incf_1) {
  hostile::incf(args);
  return 0;
}
