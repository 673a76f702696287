/*
 * Expands one list, kernels.def, twice under different macros: first into a constant slot array
 * and import record for each entry, then into a table of kernels that refers to them. Static
 * assertions check that table during compilation, so a malformed list stops the build. The lookups
 * at the end scan the finished table and hand out views or pointers into static storage, which
 * stay valid for the whole program.
 */
#include "catalog.h"

#include <array>

namespace kp::catalog {
namespace {

// The vocabulary of kernels.def.
constexpr bool aligned = true, any = false;
// A tag type, so that the word `scalar` in a SLOT line picks the overload giving rank 0, whose
// count is the empty product, 1.
struct ScalarShape {};
constexpr ScalarShape scalar;
constexpr Shape shape(ScalarShape) { return {}; }
constexpr Shape shape(std::uint32_t n) { return {1, {n, 0}}; }
constexpr Shape shape(std::uint32_t rows, std::uint32_t cols) { return {2, {rows, cols}}; }

// The count is computed from the shape, so the two cannot disagree: shape(32, 40) gives 1280.
constexpr Slot make_slot(std::string_view name, Role role, Type type, bool align, NanBits nan, Shape s) {
  return {name, role, type, s.count(), align, nan, s};
}

// The pointer's name is what a KERNEL line's third argument is pasted onto; `none` resolves the
// same way, to a null pointer.
#define IMPORT(symbol, version)                        \
  constexpr Import import_##symbol{#symbol, #version}; \
  constexpr const Import* import_ptr_##symbol = &import_##symbol;
constexpr const Import* import_ptr_none = nullptr;
#define KERNEL(name, group, import) constexpr Slot slots_##name[] = {
#define SLOT(name, role, type, align, nan, ...) \
  make_slot(#name, Role::role, Type::type, align, NanBits::nan, shape(__VA_ARGS__)),
#define CHOOSE(output, first, second, lhs, rhs)
#define END_KERNEL() \
  }                  \
  ;
#include "catalog/kernels.def"
#undef IMPORT
#undef KERNEL
#undef SLOT
#undef CHOOSE
#undef END_KERNEL

// Second pass: the slot arrays exist by now, so SLOT expands to nothing and each kernel's span
// takes its length from its array.
#define IMPORT(symbol, version)
#define KERNEL(name, group, import) \
  Kernel {                          \
#name, #group, slots_##name, import_ptr_##import
#define SLOT(...)
// Starts with a comma because it continues the Kernel initializer after the import pointer;
// without a CHOOSE line the choice keeps its empty default.
#define CHOOSE(output, first, second, lhs, rhs) \
  , Choice { #output, #first, #second, #lhs, #rhs }
#define END_KERNEL() \
  }                  \
  ,
constexpr std::array kKernels = {
#include "catalog/kernels.def"
};
#undef IMPORT
#undef KERNEL
#undef SLOT
#undef CHOOSE
#undef END_KERNEL

// What the compiler does not refuse by itself in a list: a kernel without
// slots, two slots of one kernel with one name, and an axis of no elements.
// (A kernel named twice defines its slot table twice; an unknown role, type
// or import names nothing.)
constexpr bool slots_well_formed() {
  for (const Kernel& k : kKernels) {
    if (k.slots.empty()) return false;
    for (std::size_t a = 0; a < k.slots.size(); ++a) {
      if (k.slots[a].count == 0) return false;
      for (std::size_t b = a + 1; b < k.slots.size(); ++b) {
        if (k.slots[a].name == k.slots[b].name) return false;
      }
    }
  }
  return true;
}
static_assert(slots_well_formed(),
              "kernels.def: a kernel has no slots, two slots of one name or an axis of 0");

// A choice names an output of its kernel, two candidate inputs and two
// float inputs to compare, each of one element.
constexpr bool choices_name_their_slots() {
  for (const Kernel& k : kKernels) {
    const Choice& c = k.choice;
    if (c.output.empty()) continue;
    const std::string_view names[] = {c.output, c.first, c.second, c.lhs, c.rhs};
    // The names must differ for the tally below to mean anything: if lhs were also first, one slot
    // would count twice and could hide a missing one.
    for (std::size_t i = 0; i < std::size(names); ++i) {
      for (std::size_t j = i + 1; j < std::size(names); ++j) {
        if (names[i] == names[j]) return false;
      }
    }
    int found = 0;
    for (const Slot& s : k.slots) {
      // A named slot of several elements is passed over, which leaves the tally short of 5.
      if (s.count != 1) continue;
      if (s.name == c.output && s.role == Role::output) ++found;
      if ((s.name == c.first || s.name == c.second) && s.role == Role::input) ++found;
      if ((s.name == c.lhs || s.name == c.rhs) && s.role == Role::input && s.type == Type::f32) ++found;
    }
    if (found != 5) return false;
  }
  return true;
}
static_assert(choices_name_their_slots(),
              "kernels.def: a CHOOSE names an output, two inputs and two float inputs, each of one element");

}  // namespace

// Slots are numbered from 1, so 0 is free to mean "not found".
std::size_t Kernel::find_slot(std::string_view slot_name) const {
  for (std::size_t k = 1; k <= arity(); ++k) {
    if (slot(k).name == slot_name) return k;
  }
  return 0;
}

std::span<const Kernel> kernels() { return kKernels; }

const Kernel* find(std::string_view name) {
  for (const Kernel& k : kKernels) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

RoleNames names(Role r) {
  switch (r) {
    case Role::input: return {"input", "input"};
    case Role::output: return {"output", "output"};
    case Role::inplace: return {"in-place", "inplace"};
  }
  return {"?", "?"};
}

TypeNames names(Type t) {
  switch (t) {
    case Type::f32: return {"float32", "float"};
    case Type::i32: return {"int32", "int32_t"};
    case Type::boolean: return {"bool", "uint8_t"};
    // A word slot may hold float32 or int32, hence a pointer to void.
    case Type::word: return {"any32", "void"};
  }
  return {"?", "?"};
}

std::string_view to_string(Role r) { return names(r).text; }
std::string_view to_string(Type t) { return names(t).text; }
std::string_view to_string(NanBits n) { return n == NanBits::exact ? "exact" : "open"; }

}  // namespace kp::catalog
