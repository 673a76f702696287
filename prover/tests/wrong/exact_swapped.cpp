// unitfold_1, correct: x + 0.0 gives +0.0 + x's bits, NaNs too.
#include "kernelpack/kernel.hpp"
KERNELPACK_ENTRY(unitfold_1) {
  const __m128 x = _mm_load_ss(kp::in<float>(args, 1));
  _mm_store_ss(kp::out<float>(args, 2), _mm_add_ss(x, _mm_setzero_ps()));
  return 0;
}
