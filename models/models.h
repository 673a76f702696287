// Reference models: each kernel's arithmetic as plain scalar C++, one
// element at a time in the defined order. The arithmetic is written once,
// over a scalar type, in models/definitions.h; these are its float runs.
// They take the same argument array as the kernels, so a host can call
// either, but they share no code with the kernels and never call one.
#pragma once

#include <span>
#include <string_view>

#include "kernelpack/contract.h"

namespace kp::models {

struct Model {
  std::string_view kernel;  // catalog name
  kernel_entry run;
};

// The model of a kernel, or nullptr when there is none.
kernel_entry find(std::string_view kernel);
std::span<const Model> all();

}  // namespace kp::models
