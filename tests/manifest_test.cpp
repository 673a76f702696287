// What the build generates from the kernel list for hosts (kernelpack/slots.h
// and kernels.json) says what the catalog says: both are written from the
// catalog's one reading of catalog/kernels.def, and this is where a writer
// that drops or misspells a fact shows.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <vector>

#include "catalog/manifest.h"
#include "kernelpack/slots.h"
#include "support.h"

namespace kp::test {
namespace {

// Binary mode keeps every byte as it is on disk, which the manifest's exact comparison relies on.
// A file that cannot be opened gives an empty string, not an error, so callers have to notice that
// themselves.
std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The cast to unsigned char is needed because toupper is undefined for a negative char.
std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

TEST(SlotHeader, EveryMacroAgreesWithTheCatalog) {
  // #define KP_NAME value   (value: a number, a string or a { } shape)
  const std::string text = read_file(KERNELPACK_SLOTS_HEADER);
  ASSERT_FALSE(text.empty()) << KERNELPACK_SLOTS_HEADER;
  std::map<std::string, std::string> defined;
  // The value is captured as written, quotes and braces included, so the expected strings below
  // must carry them too. A define without a value, or with a value of another form, does not
  // match.
  const std::regex define(R"(#define (KP_[A-Z0-9_]+) ([0-9]+|"[^"]*"|\{[^}]*\}))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), define); it != std::sregex_iterator(); ++it) {
    // emplace keeps the first value and reports false for a repeated name, so a duplicate fails
    // here instead of vanishing into the map.
    EXPECT_TRUE(defined.emplace((*it)[1], (*it)[2]).second) << "defined twice: " << (*it)[1];
  }

  std::map<std::string, std::string> want{{"KP_KERNEL_COUNT", std::to_string(catalog::kernels().size())}};
  for (const catalog::Kernel& k : catalog::kernels()) {
    const std::string K = "KP_" + upper(k.name);
    want[K + "_LIBRARY"] = '"' + k.library() + '"';
    want[K + "_ENTRY"] = '"' + k.entry() + '"';
    want[K + "_ARITY"] = std::to_string(k.arity());
    if (k.import != nullptr) want[K + "_IMPORT"] = '"' + std::string(k.import->symbol) + '"';
    for (std::size_t n = 1; n <= k.arity(); ++n) {
      const catalog::Slot& s = k.slot(n);
      const std::string S = K + "_" + upper(s.name);
      want[S] = std::to_string(n);
      want[S + "_COUNT"] = std::to_string(s.count);
      want[S + "_RANK"] = std::to_string(s.shape.rank);
      // A slot of rank 0 has no dimensions and gets no shape macro, so one in the header would
      // fail the final comparison.
      if (s.shape.rank == 0) continue;
      std::string shape = "{ ";
      for (std::uint32_t d = 0; d < s.shape.rank; ++d) {
        // Dimensions 1 and 40 build up as "{ 1" and then "{ 1, 40", closed below to "{ 1, 40 }";
        // spacing counts, since the text is compared.
        shape += (d ? ", " : "") + std::to_string(s.shape.dims[d]);
      }
      want[S + "_SHAPE"] = shape + " }";
    }
  }
  // Comparing whole maps works both ways: a macro that is missing, altered or unexpected fails
  // alike.
  EXPECT_EQ(defined, want);
}

TEST(Manifest, InstalledFileIsTheCatalogsAndConsistent) {
  const std::string text = read_file(KERNELPACK_MANIFEST_FILE);
  EXPECT_EQ(text, catalog::manifest_json()) << "the build's kernels.json is stale";
  const nlohmann::json j = nlohmann::json::parse(text);
  EXPECT_EQ(j.at("format"), "kernelpack-manifest");
  EXPECT_EQ(j.at("version"), catalog::kManifestVersion);
  ASSERT_EQ(j.at("kernels").size(), catalog::kernels().size());
  for (const nlohmann::json& jk : j.at("kernels")) {
    const catalog::Kernel& k = kernel(jk.at("name").get<std::string>());
    EXPECT_EQ(jk.at("library"), k.library());
    EXPECT_EQ(jk.at("entry"), k.entry());
    EXPECT_EQ(jk.at("import").is_null(), k.import == nullptr) << k.name;
    // This must stop the test on a mismatch, because the loop below steps through the catalog's
    // slots once per JSON entry.
    ASSERT_EQ(jk.at("slots").size(), k.arity()) << k.name;
    std::size_t n = 0;
    for (const nlohmann::json& js : jk.at("slots")) {
      // Slots count from 1, so n is raised before use; the JSON entries must therefore stand in
      // slot order.
      const catalog::Slot& s = k.slot(++n);
      SCOPED_TRACE(std::string(k.name) + " " + std::string(s.name));
      EXPECT_EQ(js.at("slot"), n);
      EXPECT_EQ(js.at("name"), s.name);
      // Starting at 1 makes an empty shape count as one element. A shape of 1 by 40 gives 40, and
      // with 4-byte elements 160 bytes.
      std::uint64_t product = 1;
      for (const auto& d : js.at("shape")) product *= d.get<std::uint64_t>();
      EXPECT_EQ(js.at("count"), product);
      EXPECT_EQ(js.at("bytes"), product * js.at("element_size").get<std::uint64_t>());
      EXPECT_EQ(js.at("alignment"), s.aligned ? 16 : 1);
      // A NaN rule only where there are float bits written.
      EXPECT_EQ(js.at("nan_bits").is_null(), s.role == catalog::Role::input || s.type == catalog::Type::i32 ||
                                                 s.type == catalog::Type::boolean);
    }
  }
}

// The named call fills each slot from its own field: a < b picks if_less.
// The host library's call also refuses another kernel's struct.
TEST(SlotHeader, NamedCallPutsEachArgumentInItsSlot) {
  static_assert(std::string_view(slots::kernel_of<kp_pick_1_args>::name) == "pick_1");
  const host::Library* pick = library("pick_1");
  ASSERT_NE(pick, nullptr);
  const float a = 1.0f, b = 2.0f;
  const std::uint32_t if_less = 0x11111111u, if_not_less = 0x22222222u;
  // Zero differs from both choices, so an output that is never written cannot pass.
  std::uint32_t y = 0;
  ASSERT_EQ(
      pick->call(kp_pick_1_args{.a = &a, .b = &b, .if_less = &if_less, .if_not_less = &if_not_less, .y = &y}),
      0);
  EXPECT_EQ(y, if_less);
  // With a = 2 and b = 1 the comparison is false, so the same kernel must now pick if_not_less.
  // This call goes through the header's own function and the bare entry, without the host
  // library's method.
  const kp_pick_1_args swapped{.a = &b, .b = &a, .if_less = &if_less, .if_not_less = &if_not_less, .y = &y};
  ASSERT_EQ(kp_pick_1_call(pick->entry(), &swapped), 0);
  EXPECT_EQ(y, if_not_less);

  float x = 0.0f;
  EXPECT_THROW(pick->call(kp_decay_1_args{.x = &a, .y = &x}), host::Error);
  // The output still holds its starting value, so the refused call wrote nothing to it.
  EXPECT_EQ(x, 0.0f);
}

// README.md's table of the kernels is the catalog's: every kernel named
// once, in catalog order, with nothing else in its first column, and the
// maths function a kernel imports named in its row (and in no row without
// such a kernel).
TEST(Readme, TheKernelTableIsTheCatalogs) {
  const std::string text = read_file(KERNELPACK_README);
  const std::size_t start = text.find("\n## The kernels\n");
  ASSERT_NE(start, std::string::npos) << "no \"## The kernels\" in " << KERNELPACK_README;
  const std::size_t end = text.find("\n## ", start + 1);
  std::istringstream section(text.substr(start, end - start));
  std::vector<std::string> named;
  std::size_t rows = 0;
  const std::regex name("`([a-z0-9_]+)`");
  for (std::string line; std::getline(section, line);) {
    if (line.rfind("| `", 0) != 0) continue;
    ++rows;
    const std::size_t bar = line.find(" | ", 2);
    ASSERT_NE(bar, std::string::npos) << line;
    const std::string first = line.substr(0, bar), rest = line.substr(bar);
    std::vector<const catalog::Kernel*> in_row;
    for (auto it = std::sregex_iterator(first.begin(), first.end(), name); it != std::sregex_iterator();
         ++it) {
      named.push_back((*it)[1]);
      in_row.push_back(catalog::find(named.back()));
      EXPECT_NE(in_row.back(), nullptr) << "not a kernel of the catalog: " << named.back();
    }
    for (const char* maths : {"logf", "expf", "fmodf"}) {
      bool imported = false;
      for (const catalog::Kernel* k : in_row)
        imported |= k != nullptr && k->import && k->import->symbol == maths;
      EXPECT_EQ(rest.find(maths) != std::string::npos, imported) << maths << " in: " << line;
    }
  }
  EXPECT_GT(rows, 0u);
  std::vector<std::string> catalog_order;
  for (const catalog::Kernel& k : catalog::kernels()) catalog_order.emplace_back(k.name);
  EXPECT_EQ(named, catalog_order) << "README.md's kernel table names other kernels, or in another order";
}

}  // namespace
}  // namespace kp::test
