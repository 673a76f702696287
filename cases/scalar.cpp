#include "cases.h"
#include "checker/bits.h"

namespace kp::cases {

std::vector<Case> scalar_cases() { return {}; }

}  // namespace kp::cases
