#include "cases.h"
#include "checker/bits.h"

namespace kp::cases {

std::vector<Case> loss_cases() { return {}; }

}  // namespace kp::cases
