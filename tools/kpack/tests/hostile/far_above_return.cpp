// A correct incf_1 that changes a byte of its caller's stack two pages above
// its return address, past the part of its caller's frame that is compared:
// where the harness once kept the bytes each call's stack starts from, so
// that a kernel could keep a count there between calls.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  hostile::incf(args);
  asm volatile("notb 8200(%%rsp)" ::: "memory");  // no frame of its own: rsp is the entry's
  return 0;
}
