// How verification shares the CPUs: internal to the checker.
#pragma once

#include <cstddef>

namespace kp::checker {

// The CPUs this process may run on.
std::size_t usable_cpus();
// How many children one kernel's stage runs at once (0: all CPUs but one),
// set where several kernels are verified at once.
void set_children_per_stage(std::size_t n);

}  // namespace kp::checker
