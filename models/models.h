// Reference models: each kernel's arithmetic written as plain scalar C++,
// one element at a time in the defined order. They take the same argument
// array as the kernels, so a host can call either, but they share no code
// with the kernels and never call one.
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

// Each group of kernels lists its models in models/<group>.cpp.
std::span<const Model> bias_models();
std::span<const Model> reduce_models();
std::span<const Model> loss_models();
std::span<const Model> optim_models();
std::span<const Model> move_models();
std::span<const Model> scalar_models();

}  // namespace kp::models
