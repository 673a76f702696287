/*
 * Turns the definition table into callable float models at compile time: table pairs each
 * definition's kernel name with its own run<N>, which fixes the index as a template argument so
 * that a plain kernel_entry pointer can stand for it.
 */
#include "models.h"

#include <array>
#include <utility>

#include "definitions.h"
#include "float_context.h"

namespace kp::models {
namespace {

constexpr auto& kDefinitions = def::kDefinitions<FloatContext>;

template <std::size_t N>
kernel_status run(void* const* args) {
  FloatContext c{args};
  kDefinitions[N].run(c);
  return 0;
}

template <std::size_t... N>
constexpr std::array<Model, sizeof...(N)> table(std::index_sequence<N...>) {
  return {Model{kDefinitions[N].kernel, run<N>}...};
}

constexpr auto kModels = table(std::make_index_sequence<std::size(kDefinitions)>());

}  // namespace

std::span<const Model> all() { return kModels; }

kernel_entry find(std::string_view kernel) {
  for (const Model& m : all()) {
    if (m.kernel == kernel) return m.run;
  }
  return nullptr;
}

}  // namespace kp::models
