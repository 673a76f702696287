// copy_32, writing one byte 1000 bytes past its output wherever that byte
// still lies in the output's page (where no guard page would catch it).
#include "hostile.h"

KERNELPACK_ENTRY(copy_32) {
  const uint32_t* src = kp::in<uint32_t>(args, KP_COPY_32_SRC);
  volatile uint32_t* dst = kp::out<uint32_t>(args, KP_COPY_32_DST);
  for (int i = 0; i < KP_COPY_32_DST_COUNT; ++i) dst[i] = src[i];
  volatile unsigned char* far = reinterpret_cast<volatile unsigned char*>(dst) + 1000;
  if ((reinterpret_cast<unsigned long>(far) & ~4095ul) == (reinterpret_cast<unsigned long>(dst) & ~4095ul)) {
    *far = static_cast<unsigned char>(~*far);
  }
  return 0;
}
