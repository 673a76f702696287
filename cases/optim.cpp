#include "cases.h"
#include "checker/bits.h"

namespace kp::cases {

std::vector<Case> optim_cases() { return {}; }

}  // namespace kp::cases
