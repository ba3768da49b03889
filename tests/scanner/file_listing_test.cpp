#include "scanner/file_listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/dir_walker.h"
#include "scanner/scan_pipeline.h"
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

// The count a listing tells while it runs is of what it lists: a starting file, a whole tree, and
// over several listings of one counter, their sum.
TEST_F(FileListingTest, TheCounterCountsEveryFileListedStartingFilesAmongThem) {
  ListingCounter counter;
  std::vector<std::uint64_t> told;
  counter.on_folder = [&](std::uint64_t files) { told.push_back(files); };
  const std::atomic<bool> cancel{false};
  FileList list;
  std::vector<std::size_t> starting;
  platform::FolderSet listed;
  list_files(root_ / "a", cancel, list, starting, listed, &counter);
  EXPECT_EQ(counter.files.load(), 1u);
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back(), 1u);

  list_files(root_ / "x", cancel, list, starting, listed, &counter);
  EXPECT_EQ(list.size(), 5u);
  EXPECT_EQ(counter.files.load(), 5u);
  EXPECT_EQ(*std::max_element(told.begin(), told.end()), 5u);
}

// A child in a mount namespace of its own (as root, or as an unprivileged user through a user
// namespace) that binds `root` inside itself, recursively, at each of `points`, and holds the
// mounts until it is destroyed. Its view of the tree is reached through /proc/<pid>/root.
class BoundTree {
 public:
  BoundTree(const fs::path& root, const std::vector<std::string>& points) {
    std::string script = "mount --make-rprivate / 2>/dev/null;";
    for (const std::string& point : points) {
      script += " mount --rbind '" + root.string() + "' '" + (root / point).string() + "' || exit 1;";
    }
    script += " echo ready; read line";
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      const char* argv[] = {"unshare", "-rm", "sh", "-c", script.c_str(), nullptr};
      ::execvp("unshare", const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    hold_ = to_child[1];
    char answer[6] = {};
    ready_ = pid_ > 0 && ::read(from_child[0], answer, 5) == 5 && std::string(answer) == "ready";
    ::close(from_child[0]);
  }
  BoundTree(const BoundTree&) = delete;
  BoundTree& operator=(const BoundTree&) = delete;
  ~BoundTree() {
    if (hold_ >= 0) ::close(hold_);  // its read ends, and so does it
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  bool ready() const { return ready_; }
  // `path` as the child sees it.
  fs::path seen(const fs::path& path) const {
    return fs::path("/proc/" + std::to_string(pid_) + "/root") / path.relative_path();
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool ready_ = false;
};

TEST(FileListingBindMounts, AFolderReachedAgainThroughABindMountIsListedOnce) {
  // Two recursive binds of a tree inside itself: each walk of a bound copy meets the other, so
  // a walk that does not know the folders it has listed multiplies the tree at every level.
  testing::TempDir dir;
  const fs::path root = dir / "tree";
  testing::write_text(root / "a", "a");
  testing::write_text(root / "sub/b", "b");
  testing::write_text(root / "sub/deeper/c", "c");
  fs::create_directories(root / "sub/m1");
  fs::create_directories(root / "m2");
  const BoundTree bound(root, {"sub/m1", "m2"});
  if (!bound.ready()) GTEST_SKIP() << "cannot make bind mounts in a private mount namespace here";
  const fs::path seen = bound.seen(root);
  const std::vector<std::string> once = {(seen / "a").string(), (seen / "sub/b").string(),
                                         (seen / "sub/deeper/c").string()};

  const auto sorted = [](std::vector<std::string> files) {
    std::sort(files.begin(), files.end());
    return files;
  };
  std::vector<std::size_t> starting;
  EXPECT_EQ(sorted(listed_files(seen, starting)), once) << "the scan jobs' listing";
  FileList collected;
  collect_path_files(seen, collected);
  std::vector<std::string> walked;
  for (std::size_t i = 0; i < collected.size(); ++i) walked.emplace_back(collected[i]);
  EXPECT_EQ(sorted(walked), once) << "the path scan's walk";

  // Two listings of one scan share what they have listed: the second root adds nothing.
  platform::FolderSet listed_folders;
  const std::atomic<bool> cancel{false};
  FileList both;
  list_files(seen, cancel, both, starting, listed_folders);
  list_files(seen / "sub", cancel, both, starting, listed_folders);
  EXPECT_EQ(both.size(), once.size());
}

}  // namespace
}  // namespace korvanel::scanner
