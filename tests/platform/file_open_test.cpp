#include "platform/file_open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"
#include "util/error.h"

namespace korvanel::platform {
namespace {

std::string open_error(const std::filesystem::path& path) {
  try {
    open_regular_file(path);
  } catch (const Error& e) {
    return e.what();
  }
  return "(opened)";
}

TEST(OpenRegularFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // a plain open would wait for a writer
  std::filesystem::create_directory(dir / "folder");
  EXPECT_EQ(open_error(dir / "fifo"), "Invalid argument (os error 22)");
  EXPECT_EQ(open_error("/dev/zero"), "Invalid argument (os error 22)");
  EXPECT_EQ(open_error("/dev/null"), "Invalid argument (os error 22)");
  EXPECT_EQ(open_error(dir / "folder"), "Is a directory (os error 21)");
  EXPECT_EQ(open_error(dir / "missing"), "No such file or directory (os error 2)");
}

TEST(OpenRegularFile, ReadsTheFileAndReportsItsSize) {
  testing::TempDir dir;
  testing::write_text(dir / "f", "hello world");
  // Through a link the target is opened.
  std::filesystem::create_symlink(dir / "f", dir / "link");
  ReadFile file = open_regular_file(dir / "link");
  EXPECT_EQ(file.info().size, 11u);
  char buffer[8];
  EXPECT_EQ(file.read(buffer, sizeof buffer), 8u);
  EXPECT_EQ(std::string(buffer, 8), "hello wo");
  EXPECT_EQ(file.read(buffer, sizeof buffer), 3u);
  EXPECT_EQ(file.read(buffer, sizeof buffer), 0u);
  ReadFile moved = std::move(file);
  EXPECT_FALSE(file.is_open());
  EXPECT_TRUE(moved.is_open());
  moved.close();
  EXPECT_EQ(moved.read(buffer, sizeof buffer), 0u);
}

}  // namespace
}  // namespace korvanel::platform
