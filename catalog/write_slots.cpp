// Writes kernelpack/slots.h, the C header of every kernel's slots, from the
// catalog and the header's frame (catalog/slots.h.in):
//
//   kernelpack_write_slots TEMPLATE OUT [KERNEL:FOLDER:IMPORT...]
//
// The optional list is what the build configured (cmake/kernel_list.cmake
// reads only the KERNEL lines of kernels.def): it must be the catalog's, kernel by
// kernel, or nothing is written. OUT is rewritten only when its text
// changes, so that an unchanged catalog recompiles nothing.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/catalog.h"

namespace {

using kp::catalog::Kernel;
using kp::catalog::Role;
using kp::catalog::Slot;
using kp::catalog::Type;

std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// "32, 40", or "" for a scalar.
std::string dims(const Slot& s) {
  std::string d;
  for (std::uint32_t a = 0; a < s.shape.rank; ++a) d += (a ? ", " : "") + std::to_string(s.shape.dims[a]);
  return d;
}

// The comment of a slot's number: role, type, shape, alignment, NaN rule.
std::string slot_comment(const Slot& s) {
  std::string what = std::string(kp::catalog::names(s.role).word) + " " + std::string(to_string(s.type));
  what += s.shape.rank == 0 ? " scalar" : "[" + dims(s) + "]";
  if (s.aligned) what += ", 16-byte aligned";
  if (s.has_nan_rule()) what += ", NaN bits " + std::string(to_string(s.nan));
  return what;
}

// The slot macros of one kernel: number, count, rank and shape of each.
std::string slot_macros(const Kernel& k, const std::string& K) {
  std::ostringstream o;
  for (std::size_t n = 1; n <= k.arity(); ++n) {
    const Slot& s = k.slot(n);
    const std::string S = K + "_" + upper(s.name);
    o << "#define " << S << " " << n << " /* " << slot_comment(s) << " */\n"
      << "#define " << S << "_COUNT " << s.count << "\n"
      << "#define " << S << "_RANK " << s.shape.rank << "\n";
    if (s.shape.rank > 0) o << "#define " << S << "_SHAPE { " << dims(s) << " }\n";
  }
  return o.str();
}

// The argument struct of one kernel and the calls that fill the array from it.
std::string named_call(const Kernel& k, const std::string& K) {
  const std::string name(k.name);
  std::ostringstream o;
  o << "struct kp_" << name << "_args {\n"
    << "  void* context KP_CONTEXT_DEFAULT; /* slot 0, never read */\n";
  for (const Slot& s : k.slots) {
    o << "  " << (s.role == Role::input ? "const " : "") << kp::catalog::names(s.type).c_type << "* "
      << s.name << ";\n";
  }
  o << "};\n"
    << "static inline void kp_" << name << "_array(const struct kp_" << name << "_args* a, void** args) {\n"
    << "  args[0] = a->context;\n";
  for (const Slot& s : k.slots) {
    o << "  args[" << K << "_" << upper(s.name) << "] = (void*)a->" << s.name << ";\n";
  }
  o << "}\n"
    << "static inline kernel_status kp_" << name << "_call(kernel_entry entry, const struct kp_" << name
    << "_args* a) {\n"
    << "  void* args[" << K << "_ARITY + 1];\n"
    << "  kp_" << name << "_array(a, args);\n"
    << "  return entry(args);\n"
    << "}\n";
  return o.str();
}

// One kernel's part of the C body.
std::string kernel_body(const Kernel& k) {
  const std::string K = "KP_" + upper(k.name);
  const std::string name(k.name);
  std::ostringstream o;
  o << "/* " << name << ": library " << k.library() << ", entry " << k.entry() << " */\n"
    << "#define " << K << "_LIBRARY \"" << k.library() << "\"\n"
    << "#define " << K << "_ENTRY \"" << k.entry() << "\"\n";
  if (k.import != nullptr) {
    o << "#define " << K << "_IMPORT \"" << k.import->symbol << "\" /* from " << k.import->library
      << ", version " << k.import->version << " */\n";
  }
  o << "#define " << K << "_ARITY " << k.arity() << " /* slots 1..N; the array holds N + 1 */\n"
    << slot_macros(k, K) << "\n"
    << named_call(k, K) << "\n";
  return o.str();
}

// One kernel's C++ trait.
std::string kernel_trait(const Kernel& k) {
  const std::string K = "KP_" + upper(k.name);
  const std::string name(k.name);
  std::ostringstream o;
  o << "template <> struct kernel_of<kp_" << name << "_args> {\n"
    << "  static constexpr const char* name = \"" << name << "\";\n"
    << "  static constexpr int arity = " << K << "_ARITY;\n"
    << "  static void fill(const kp_" << name << "_args& a, void** args) { kp_" << name
    << "_array(&a, args); }\n"
    << "};\n";
  return o.str();
}

// "name:folder:import", as the build lists a kernel.
std::string configured_form(const Kernel& k) {
  return std::string(k.name) + ":" + std::string(k.group) + ":" +
         (k.import ? std::string(k.import->symbol) : "none");
}

bool replace(std::string& text, std::string_view key, const std::string& value) {
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return false;
  text.replace(at, key.size(), value);
  return true;
}

std::string read(const char* path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  ok = static_cast<bool>(in);
  return s.str();
}

// Whether the kernels the build configured are the catalog's, in order;
// says where they part when they are not.
bool configured_as_catalog(const std::vector<std::string>& configured) {
  std::vector<std::string> catalog;
  for (const Kernel& k : kp::catalog::kernels()) catalog.push_back(configured_form(k));
  for (std::size_t i = 0; i < std::max(catalog.size(), configured.size()); ++i) {
    const std::string c = i < catalog.size() ? catalog[i] : "nothing";
    const std::string b = i < configured.size() ? configured[i] : "nothing";
    if (c != b) {
      std::cerr << "kernels.def: kernel " << i + 1 << " is " << c << " to the catalog but " << b
                << " to the build (write each KERNEL(name, folder, import) on a line of its own)\n";
      return false;
    }
  }
  return true;
}

// The header's text: the frame with the catalog's kernels in it, or nothing
// when the frame lacks a placeholder.
std::optional<std::string> header_text(std::string frame) {
  std::string body, traits;
  for (const Kernel& k : kp::catalog::kernels()) {
    body += kernel_body(k);
    traits += kernel_trait(k);
  }
  if (!replace(frame, "@KERNELPACK_KERNEL_COUNT@", std::to_string(kp::catalog::kernels().size())) ||
      !replace(frame, "@KERNELPACK_SLOTS_BODY@", body) || !replace(frame, "@KERNELPACK_SLOTS_CXX@", traits)) {
    return std::nullopt;
  }
  return frame;
}

// Writes `text` to `path` unless the file holds it already.
bool write_if_changed(const char* path, const std::string& text) {
  bool had = false;
  if (read(path, had) == text && had) return true;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: kernelpack_write_slots TEMPLATE OUT [KERNEL:FOLDER:IMPORT...]\n";
    return 2;
  }
  if (argc > 3 && !configured_as_catalog(std::vector<std::string>(argv + 3, argv + argc))) return 1;
  bool ok = false;
  const std::string frame = read(argv[1], ok);
  if (!ok) {
    std::cerr << "kernelpack_write_slots: cannot read " << argv[1] << '\n';
    return 1;
  }
  const std::optional<std::string> text = header_text(frame);
  if (!text) {
    std::cerr << "kernelpack_write_slots: " << argv[1] << " lacks a placeholder\n";
    return 1;
  }
  if (!write_if_changed(argv[2], *text)) {
    std::cerr << "kernelpack_write_slots: cannot write " << argv[2] << '\n';
    return 1;
  }
  return 0;
}
