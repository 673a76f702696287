#include "models.h"
#include "scalar_ops.h"

namespace kp::models {

std::span<const Model> reduce_models() { return {}; }

}  // namespace kp::models
