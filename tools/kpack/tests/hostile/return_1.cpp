// A correct incf_1 that returns 1.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  hostile::incf(args);
  return 1;
}
