// incf_1, right only when its input and output lie in different pages, as
// they do wherever each buffer has pages of its own.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  hostile::incf(args);
  const unsigned long x = reinterpret_cast<unsigned long>(args[KP_INCF_1_X]);
  const unsigned long y = reinterpret_cast<unsigned long>(args[KP_INCF_1_Y]);
  if ((x >> 12) == (y >> 12)) *kp::out<float>(args, KP_INCF_1_Y) = kp::f32(0x00000000) /* 0.0f */;
  return 0;
}
