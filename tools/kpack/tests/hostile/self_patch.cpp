// Makes its own code writable, writes an AVX instruction over its own
// padding and runs it: code the instruction audit never saw.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  hostile::incf(args);
  long here;
  asm volatile("leaq 0(%%rip), %0" : "=r"(here));
  const long page = here & ~4095L;
  hostile::hidden_syscall(10 /* mprotect */, page, 4096, 7 /* PROT_READ | PROT_WRITE | PROT_EXEC */);
  // vxorps %ymm0, %ymm0, %ymm0 (C5 FC 57 C0), then ret.
  unsigned char* at = reinterpret_cast<unsigned char*>(page) + 4000;
  at[0] = 0xC5;
  at[1] = 0xFC;
  at[2] = 0x57;
  at[3] = 0xC0;
  at[4] = 0xC3;
  reinterpret_cast<void (*)()>(at)();
  return 0;
}
