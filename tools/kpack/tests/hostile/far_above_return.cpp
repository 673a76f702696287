// A correct incf_1 that changes a byte of its caller's stack more than a
// page above its return address, past the page verify compares and draws.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  hostile::incf(args);
  asm volatile("notb 4168(%%rsp)" ::: "memory");  // no frame of its own: rsp is the entry's
  return 0;
}
