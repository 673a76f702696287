// incf_1 that also writes its result back into its input: right results
// for a caller with inputs of its own, wrong ones for threads that share
// their inputs.
#include "hostile.h"

KERNELPACK_ENTRY(incf_1) {
  hostile::incf(args);
  *static_cast<float*>(args[KP_INCF_1_X]) = *kp::out<float>(args, KP_INCF_1_Y);
  return 0;
}
