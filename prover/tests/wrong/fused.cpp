// gapsq_1 with (scaled * 0.9) + base as one fused multiply-add.
#include <immintrin.h>

#include "kernelpack/kernel.hpp"

// The product is not rounded before base is added, so the single rounding can leave a last bit
// that a separate multiply and add would not give.
__attribute__((target("fma"))) static inline float fused_target(float scaled, float base) {
  return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(scaled), _mm_set_ss(kp::f32(0x3F666666)), _mm_set_ss(base)));
}

// The entry carries the helper's target so that the helper can be inlined into it.
KERNELPACK_ENTRY(gapsq_1) __attribute__((target("fma")));
KERNELPACK_ENTRY(gapsq_1) {
  const float estimate = *kp::in<float>(args, 1);
  const float gap = fused_target(*kp::in<float>(args, 3), *kp::in<float>(args, 2)) - estimate;
  *kp::out<float>(args, 4) = kp::f32(0) - (gap + gap);
  *kp::out<float>(args, 5) = gap * gap;
  return 0;
}
