// Reading a file that may be hostile: what elf::read_regular_file refuses,
// each with its reason, beside the regular files it reads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "elf/file.h"

namespace kp::elf {
namespace {

namespace fs = std::filesystem;

// A folder of special files, removed afterwards.
class SpecialFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at once out of each other's folder; remove_all
    // clears what an earlier run with the same id left.
    dir_ = fs::temp_directory_path() / ("kpack_file_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "folder");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    // A symlink stores its target as text, so loop_a can name loop_b before it exists; both
    // targets resolve relative to dir_.
    fs::create_symlink("loop_b", dir_ / "loop_a");
    fs::create_symlink("loop_a", dir_ / "loop_b");
    fs::create_symlink("nowhere", dir_ / "dangling");
    write("empty", "");
    write("small", "abc");
    // With the tests' cap of 8, this file sits exactly on the limit and "nine" is one byte over
    // it.
    write("eight", "01234567");
    write("nine", "012345678");
    fs::create_symlink("eight", dir_ / "link_to_eight");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const char* name, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are written out before
    // a test reads the file.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  fs::path dir_;
};

TEST_F(SpecialFiles, RefusesEachWithItsReason) {
  // A FIFO with no writer would block a plain open(): this must return.
  const std::pair<fs::path, std::string> table[] = {
      {dir_ / "fifo", "is a FIFO"},
      {dir_ / "folder", "is a directory"},
      {"/dev/zero", "is a device"},
      {"/dev/null", "is a device"},
      {dir_ / "loop_a", "is a symbolic link"},
      {dir_ / "loop_a" / "x", "has a symbolic link loop on its path"},
      {dir_ / "dangling", "is a symbolic link"},
      {dir_ / "link_to_eight", "is a symbolic link"},
      {dir_ / "absent", "does not exist"},
      {dir_ / "small" / "x", "does not exist (a directory on its path is a file)"},
      {dir_ / "empty", "is empty"},
      {dir_ / "nine", "is larger than 8 bytes"},
  };
  for (const auto& [path, reason] : table) {
    // Fresh for each row, so a reason left by the previous path cannot satisfy this one.
    std::string why;
    EXPECT_EQ(read_regular_file(path, 8, &why), std::nullopt) << path;
    EXPECT_EQ(why, reason) << path;
  }
  // The reason is optional: a null pointer must still give a plain refusal.
  EXPECT_EQ(read_regular_file(dir_ / "fifo", 8, nullptr), std::nullopt);
}

TEST_F(SpecialFiles, ReadsRegularFilesUpToTheCap) {
  // A sentinel: the last check shows that successful reads leave the reason alone.
  std::string why = "untouched";
  const auto bytes = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  EXPECT_EQ(read_regular_file(dir_ / "small", 8, &why), bytes("abc"));
  EXPECT_EQ(read_regular_file(dir_ / "eight", 8, &why), bytes("01234567"));
  // At the largest cap, computing cap + 1 would wrap to 0; the nine bytes must still come back
  // whole.
  EXPECT_EQ(read_regular_file(dir_ / "nine", SIZE_MAX, &why), bytes("012345678"));
  EXPECT_EQ(why, "untouched");
}

}  // namespace
}  // namespace kp::elf
