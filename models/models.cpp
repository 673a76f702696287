#include "models.h"

#include <vector>

namespace kp::models {

std::span<const Model> all() {
  static const std::vector<Model> models = [] {
    std::vector<Model> v;
    for (auto group : {bias_models(), reduce_models(), loss_models(), optim_models(),
                       move_models(), scalar_models()}) {
      v.insert(v.end(), group.begin(), group.end());
    }
    return v;
  }();
  return models;
}

kernel_entry find(std::string_view kernel) {
  for (const Model& m : all()) {
    if (m.kernel == kernel) return m.run;
  }
  return nullptr;
}

}  // namespace kp::models
