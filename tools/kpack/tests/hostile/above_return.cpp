// A correct incf_1 that changes a byte of its caller's frame, just above its
// return address.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  hostile::incf(args);
  asm volatile("notb 8(%%rsp)" ::: "memory");  // no frame of its own: rsp is the entry's
  return 0;
}
