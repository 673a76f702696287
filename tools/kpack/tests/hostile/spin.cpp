// Never returns.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  (void)args;
  for (;;) asm volatile("");
}
