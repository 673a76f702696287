/*
 * Turns the catalog into JSON text: manifest_json walks the kernels in catalog order, kernel_json
 * describes one and calls slot_json for each of its slots. The ordered JSON type keeps keys in the
 * order they are assigned, so moving an assignment changes the output.
 */
#include "catalog/manifest.h"

#include <nlohmann/json.hpp>

#include "catalog/catalog.h"

namespace kp::catalog {
namespace {

using Json = nlohmann::ordered_json;

Json slot_json(std::size_t number, const Slot& s) {
  Json shape = Json::array();
  // A scalar has rank 0 and gets an empty array, not [1].
  for (std::uint32_t d = 0; d < s.shape.rank; ++d) shape.push_back(s.shape.dims[d]);
  Json j;
  j["slot"] = number;
  j["name"] = s.name;
  j["role"] = to_string(s.role);
  j["type"] = to_string(s.type);
  j["element_size"] = s.element_size();
  j["count"] = s.count;
  j["shape"] = std::move(shape);
  j["bytes"] = s.bytes();
  j["alignment"] = s.aligned ? 16 : 1;
  // Null means that the rule does not apply, as for inputs and for int32 or bool slots.
  j["nan_bits"] = s.has_nan_rule() ? Json(to_string(s.nan)) : Json(nullptr);
  return j;
}

Json kernel_json(const Kernel& k) {
  Json j;
  j["name"] = k.name;
  j["group"] = k.group;
  j["library"] = k.library();
  j["entry"] = k.entry();
  j["import"] = k.import == nullptr ? Json(nullptr)
                                    : Json{{"symbol", k.import->symbol},
                                           {"version", k.import->version},
                                           {"library", k.import->library}};
  j["arity"] = k.arity();
  Json slots = Json::array();
  // Counts from 1 to match the slot numbers used in calls.
  for (std::size_t n = 1; n <= k.arity(); ++n) slots.push_back(slot_json(n, k.slot(n)));
  j["slots"] = std::move(slots);
  return j;
}

}  // namespace

std::string manifest_json() {
  Json j;
  j["format"] = "kernelpack-manifest";
  j["version"] = kManifestVersion;
  j["kernels"] = Json::array();
  for (const Kernel& k : kernels()) j["kernels"].push_back(kernel_json(k));
  return j.dump(2) + "\n";
}

}  // namespace kp::catalog
