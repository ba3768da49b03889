#include "scanner/file_listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/dir_walker.h"
#include "support/test_support.h"

namespace korvanel::scanner {
namespace {

namespace fs = std::filesystem;

// The files one DirWalker walk lists, in its order.
std::vector<std::string> walked_files(const fs::path& root) {
  std::vector<std::string> out;
  platform::DirWalker walker(root);
  while (const platform::WalkEntry* entry = walker.next()) {
    if (!entry->is_error() && entry->is_file()) out.emplace_back(entry->path());
  }
  return out;
}

std::vector<std::string> listed_files(const fs::path& root, std::vector<std::size_t>& starting,
                                      bool cancelled = false) {
  const std::atomic<bool> cancel{cancelled};
  FileList list;
  list_files(root, cancel, list, starting);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < list.size(); ++i) out.emplace_back(list[i]);
  return out;
}

class FileListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Wide and deep, with files before, between and after sub-folders, empty folders, links to
    // files and folders (never followed), a FIFO and a chain of folders past PATH_MAX.
    testing::write_text(root_ / "a", "a");
    testing::write_text(root_ / "x/one", "1");
    testing::write_text(root_ / "x/y/two", "2");
    testing::write_text(root_ / "x/y/three", "3");
    fs::create_directories(root_ / "x/empty");
    testing::write_text(root_ / "x/four", "4");
    for (int i = 0; i < 30; ++i) {
      const fs::path folder = root_ / "z" / ("f" + std::to_string(i));
      for (int j = 0; j < 3; ++j) testing::write_text(folder / ("g" + std::to_string(j)), "g");
      if (i % 5 == 0) testing::write_text(folder / "sub/h", "h");
    }
    fs::create_directory_symlink(root_ / "x", root_ / "link_to_dir");
    fs::create_symlink(root_ / "a", root_ / "link_to_file");
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    testing::write_text(root_ / "b", "b");
  }

  testing::TempDir dir_;
  const fs::path root_ = dir_ / "root";
};

TEST_F(FileListingTest, ListsTheFilesOneWalkListsInTheSameOrder) {
  std::vector<testing::DeepTree::File> deep_files;
  for (std::size_t level = 1; level <= 450; level += 7) deep_files.push_back({level, "file", "x"});
  const testing::DeepTree deep(root_ / "deep", 450, "folder-xy", deep_files);
  ASSERT_GT(deep.folder_path(450).size(), 4096u);

  std::vector<std::size_t> starting;
  const std::vector<std::string> expected = walked_files(root_);
  EXPECT_EQ(listed_files(root_, starting), expected);
  EXPECT_EQ(expected.size(), 2u + 4 + 30 * 3 + 6 + deep_files.size());
  EXPECT_TRUE(starting.empty());
  // A starting link to a folder is followed, as a walk follows it.
  EXPECT_EQ(listed_files(root_ / "link_to_dir", starting), walked_files(root_ / "link_to_dir"));
  EXPECT_TRUE(starting.empty());
}

TEST_F(FileListingTest, AStartingFileIsTheWholeListingAndMarkedAsStarting) {
  for (const char* name : {"a", "link_to_file"}) {
    std::vector<std::size_t> starting;
    EXPECT_EQ(listed_files(root_ / name, starting),
              (std::vector<std::string>{(root_ / name).string()}))
        << name;
    EXPECT_EQ(starting, (std::vector<std::size_t>{0})) << name;
  }
  std::vector<std::size_t> starting;
  EXPECT_TRUE(listed_files(root_ / "fifo", starting).empty());
  EXPECT_TRUE(listed_files(root_ / "missing", starting).empty());
  EXPECT_TRUE(starting.empty());
}

TEST_F(FileListingTest, ACancelledListingListsNothing) {
  std::vector<std::size_t> starting;
  EXPECT_TRUE(listed_files(root_, starting, /*cancelled=*/true).empty());
}

}  // namespace
}  // namespace korvanel::scanner
