#include <cstdint>

#include "models.h"
#include "scalar_ops.h"

namespace kp::models {
namespace {

// dst[i] = src[i] for every i, as raw 4-byte words.
template <int Count>
kernel_status copy(void* const* a) {
  for (int i = 0; i < Count; ++i) put(a, 2, i, arg<std::uint32_t>(a, 1, i));
  return 0;
}

const Model kModels[] = {
    {"copy_144", copy<144>},
    {"copy_32", copy<32>},
    {"copy_1", copy<1>},
};

}  // namespace

std::span<const Model> move_models() { return kModels; }

}  // namespace kp::models
