// The catalog: every kernel of the pack with its slots, as data. The list
// itself is catalog/kernels.def, read here and nowhere else in full: the
// host, tests, tools and benchmarks read the catalog, and the build writes
// kernelpack/slots.h and kernels.json from it, which describe the same
// slots to kernels and hosts.
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error \
    "kernelpack/catalog.h needs C++20 (-std=c++20); a host in C or older C++ uses kernelpack/contract.h and kernelpack/slots.h"
#endif

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kp::catalog {

enum class Role { input, output, inplace };

// Element types of a slot. `word` is any 4-byte type (float32 or int32) that
// a kernel moves as raw bits without looking at it.
enum class Type { f32, i32, boolean, word };

// Whether the NaN bits of a float output are defined. Arithmetic leaves the
// NaN open; maxima, selections, copies and the unit-axis sums define it.
enum class NanBits { open, exact };

// A row-major shape: rank 0 is a scalar (one element, no axes).
struct Shape {
  std::uint32_t rank = 0;
  std::uint32_t dims[2] = {};

  constexpr std::uint32_t count() const {
    std::uint32_t n = 1;
    for (std::uint32_t d = 0; d < rank; ++d) n *= dims[d];
    return n;
  }
};

struct Slot {
  std::string_view name;
  Role role;
  Type type;
  std::uint32_t count;  // elements: the product of the shape
  bool aligned;         // must start on a 16-byte boundary
  NanBits nan = NanBits::open;
  Shape shape = {};

  std::size_t element_size() const { return type == Type::boolean ? 1 : 4; }
  std::size_t bytes() const { return element_size() * count; }
  bool read() const { return role != Role::output; }
  bool written() const { return role != Role::input; }
  // Whether `nan` applies: a written slot of float bits (f32, or any 4-byte
  // word that may hold one).
  bool has_nan_rule() const { return written() && (type == Type::f32 || type == Type::word); }
};

// The one library a kernel may need: the system maths library.
inline constexpr std::string_view kMathLibrary = "libm.so.6";

// A function that a kernel imports from the system maths library.
struct Import {
  std::string_view symbol;   // "logf"
  std::string_view version;  // "GLIBC_2.27"
  std::string_view library = kMathLibrary;
};

// A kernel that writes one of two candidate inputs to an output, `first`
// when lhs < rhs (ordered) and `second` otherwise, reads only the candidate
// it writes; the other slot may point at anything. Slot names; all empty
// for a kernel that chooses nothing.
struct Choice {
  std::string_view output, first, second, lhs, rhs;
};

struct Kernel {
  std::string_view name;           // "colsum_32x40"; the library is name + ".so"
  std::string_view group;          // source folder under kernels/: "bias", "reduce"...
  std::span<const Slot> slots;     // slots 1..N; slots[0] is slot 1
  const Import* import = nullptr;  // maths function, or none
  Choice choice = {};

  std::string entry() const { return std::string(name) + "_kernel"; }
  std::string library() const { return std::string(name) + ".so"; }
  std::size_t arity() const { return slots.size(); }  // N
  // Slot by its number (1..N).
  const Slot& slot(std::size_t k) const { return slots[k - 1]; }
  // Slot number of a named slot, or 0 when there is none.
  std::size_t find_slot(std::string_view slot_name) const;
  // Whether slot k (1..N) is one of the candidates of the kernel's choice.
  bool candidate(std::size_t k) const {
    return !choice.output.empty() && (slot(k).name == choice.first || slot(k).name == choice.second);
  }
};

std::span<const Kernel> kernels();
const Kernel* find(std::string_view name);

// Every spelling of a role and of a type, in one place: the text of
// messages, kpack list and the manifest ("in-place", "float32"), the word
// of kernels.def ("inplace") and the C type a slot's field points at
// ("float").
struct RoleNames {
  std::string_view text, word;
};
struct TypeNames {
  std::string_view text, c_type;
};
RoleNames names(Role);
TypeNames names(Type);

std::string_view to_string(Role);  // names(role).text
std::string_view to_string(Type);  // names(type).text
std::string_view to_string(NanBits);

}  // namespace kp::catalog
