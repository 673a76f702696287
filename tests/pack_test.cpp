// The folder under test holds the whole pack: a library for every kernel of
// the catalog and no other plug-in, so that no test above silently skips a
// kernel that is missing.
#include <gtest/gtest.h>

#include <set>

#include "cases/cases.h"
#include "support.h"

namespace kp::test {
namespace {

TEST(Pack, FolderHoldsExactlyTheCatalogsLibraries) {
  std::set<std::string> expected, found;
  for (const catalog::Kernel& k : catalog::kernels()) expected.insert(k.library());
  for (const auto& entry : std::filesystem::directory_iterator(kernel_dir())) {
    if (entry.path().extension() == ".so") found.insert(entry.path().filename().string());
  }
  EXPECT_EQ(found, expected);
  EXPECT_EQ(expected.size(), catalog::kernels().size()) << "two kernels share a library name";
}

TEST(Pack, EveryKernelHasAModelAndCases) {
  for (const catalog::Kernel& k : catalog::kernels()) {
    EXPECT_NE(models::find(k.name), nullptr) << k.name;
    EXPECT_FALSE(cases::for_kernel(k.name).empty()) << k.name;
  }
}

}  // namespace
}  // namespace kp::test
