#include "platform/file_open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/private_files.h"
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

// What the open without links answers: "(opened)", "link: <path>" for a link on the way, or the
// error's text.
std::string link_free_answer(const std::filesystem::path& path) {
  try {
    const ReadFile file = open_regular_file_without_links(path);
    return file.info().size == 7 ? "(opened)" : "(opened, wrong size)";
  } catch (const LinkOnPathError& e) {
    return std::string("link: ") + e.what();
  } catch (const Error& e) {
    return e.what();
  }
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

// A folder swapped for a link leads nowhere else: neither a link to a folder on the way nor the
// file itself as a link is followed, whatever the length of the path.
TEST(OpenRegularFileWithoutLinks, FollowsNoLinkOnTheWay) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  testing::write_text(base / "tree/sub/file", "content");
  fs::create_directory_symlink(base / "tree/sub", base / "tree/link");
  fs::create_symlink(base / "tree/sub/file", base / "tree/sub/file-link");
  ASSERT_EQ(::mkfifo((base / "tree/fifo").c_str(), 0600), 0);
  // Deeper than PATH_MAX, which the kernel does not resolve in one step.
  const testing::DeepTree deep(base, 22, std::string(200, 'd'), {{22, "file", "content"}});

  const struct {
    fs::path path;
    std::string answer;
  } cases[] = {
      {base / "tree/sub/file", "(opened)"},
      {base / "tree/link/file", "link: " + (base / "tree/link").native()},
      {base / "tree/sub/file-link", "link: " + (base / "tree/sub/file-link").native()},
      {base / "tree/fifo", "Invalid argument (os error 22)"},
      {base / "tree/sub", "Is a directory (os error 21)"},
      {base / "tree/missing", "No such file or directory (os error 2)"},
      {fs::path(deep.folder_path(22)) / "file", "(opened)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(link_free_answer(c.path), c.answer) << c.path.native().substr(0, 120);
  }
}

}  // namespace
}  // namespace korvanel::platform
