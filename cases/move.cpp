#include "cases.h"
#include "checker/bits.h"

namespace kp::cases {

std::vector<Case> move_cases() { return {}; }

}  // namespace kp::cases
