// Forks; the child spins forever (holding whatever it inherited), the
// parent returns a correct result.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  if (hostile::hidden_syscall(57 /* fork */) == 0) {
    for (;;) asm volatile("");
  }
  hostile::incf(args);
  return 0;
}
