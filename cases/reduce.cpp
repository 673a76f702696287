#include "cases.h"
#include "checker/bits.h"

namespace kp::cases {

std::vector<Case> reduce_cases() { return {}; }

}  // namespace kp::cases
