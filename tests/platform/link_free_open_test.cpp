// Folders opened with no symbolic link anywhere on their path, by the kernel's one-step
// resolution and by the walk that stands in for it on kernels without it, and files removed from
// the folder they were opened in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/private_files.h"
#include "support/test_support.h"

namespace korvanel::platform {
namespace {

namespace fs = std::filesystem;

using testing::error_of;

TEST(LinkFreeOpen, EveryComponentIsOpenedWithoutFollowingALink) {
  const testing::TempDir dir;
  testing::write_text(dir / "real/inner/file", "content");
  fs::create_directory_symlink(dir / "real", dir / "link");
  fs::create_directory_symlink(dir / "real/inner", dir / "real/inner-link");
  const std::string link = (dir / "link").string();
  const std::string inner_link = (dir / "real/inner-link").string();
  // Deeper than PATH_MAX, which the kernel does not resolve in one step.
  const testing::DeepTree deep(dir.path(), 22, std::string(200, 'd'), {{22, "file", "content"}});
  struct Case {
    fs::path folder;
    std::string error;  // empty: opens
  };
  const Case cases[] = {
      {dir / "real/inner", ""},
      {dir / "real/./inner/../inner", ""},
      {deep.folder_path(22), ""},
      {dir / "link/inner", link},
      {dir / "link", link},
      {dir / "real/inner-link", inner_link},
      {dir / "real/missing", "No such file or directory (os error 2)"},
      {dir / "real/inner/file", "Not a directory (os error 20)"},
  };
  for (const bool kernel : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.folder.string().substr(0, 120) + (kernel ? " by the kernel" : " by the walk"));
      if (c.error.empty()) {
        const auto folder = FolderHandle::open_without_links(c.folder, kernel);
        EXPECT_TRUE(folder.entry("file").has_value());
        continue;
      }
      EXPECT_EQ(error_of([&] { FolderHandle::open_without_links(c.folder, kernel); }), c.error);
      if (c.error == link || c.error == inner_link) {
        EXPECT_THROW(FolderHandle::open_without_links(c.folder, kernel), LinkOnPathError);
      }
    }
  }
}

// The walk that makes what is missing asks about every folder on the way before it looks up or
// makes anything in it, and makes nothing below a folder it refused or past a link.
TEST(LinkFreeOpen, AWalkThatMakesFoldersChecksEachOneFirst) {
  const testing::TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  std::vector<fs::path> asked;
  const auto record = [&](const fs::path& folder, const FileIdentity& identity) {
    EXPECT_FALSE(identity.symlink) << folder;
    asked.push_back(folder);
    if (folder.filename() == "refused") throw Error("refused " + folder.string());
  };
  const fs::path made = dir / "real/new/deeper";
  const auto folder = FolderHandle::walk_without_links(made, true, record);
  // "/" and each component in turn, the ones it made included.
  EXPECT_EQ(asked.size(), static_cast<std::size_t>(std::distance(made.begin(), made.end())));
  EXPECT_EQ(asked.front(), fs::path("/"));
  EXPECT_EQ(asked[asked.size() - 3], dir / "real");
  EXPECT_EQ(asked.back(), made);
  const auto made_id = identity_of(made);
  ASSERT_TRUE(made_id);
  struct stat st {};
  ASSERT_EQ(::fstat(folder.native_handle(), &st), 0);
  EXPECT_EQ(st.st_ino, made_id->inode);

  struct Case {
    fs::path folder;
    std::string error;
    fs::path never_made;
  };
  fs::create_directories(dir / "refused");
  const Case cases[] = {
      {dir / "link/made", (dir / "link").string(), dir / "real/made"},
      {dir / "refused/below", "refused " + (dir / "refused").string(), dir / "refused/below"},
      {dir / "real/../up", "Invalid argument (os error 22)", dir / "up"},
      {dir / "missing/x", "No such file or directory (os error 2)", dir / "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    const bool create = c.never_made != dir / "missing";
    EXPECT_EQ(error_of([&] { FolderHandle::walk_without_links(c.folder, create, record); }),
              c.error);
    EXPECT_FALSE(fs::exists(c.never_made));
  }
  EXPECT_THROW(FolderHandle::walk_without_links(dir / "link/made", true, record), LinkOnPathError);
}

// A note left by a writer killed before it recorded its file names a path only: the sweep removes
// what that path leads to with no link on the way, and only while it is an empty file of ours.
TEST(LinkFreeOpen, AnAbandonedNoteRemovesOnlyTheEmptyFileItsPathLeadsToWithoutALink) {
  struct Case {
    const char* name;
    const char* content;
    bool through_link;
    bool removed;
  };
  const Case cases[] = {
      {"empty", "", false, true},
      {"written", "bytes", false, false},
      {"behind a link", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir dir;
    fs::create_directories(dir / "notes");
    const std::string temp = ".f.0123456789abcdef.tmp";
    const fs::path file = dir / "folder" / temp;
    // The writer dies right after its note: the lock goes with it, the note stays.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      try {
        static std::optional<PendingFileNote> note;
        note.emplace(PendingFileNote::reserve(dir / "notes", file));
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const fs::path real = c.through_link ? dir / "elsewhere" : dir / "folder";
    testing::write_text(real / temp, c.content);
    if (c.through_link) fs::create_directory_symlink(real, dir / "folder");
    EXPECT_EQ(remove_abandoned_notes(dir / "notes"), c.removed ? 1u : 0u);
    EXPECT_EQ(fs::exists(real / temp), !c.removed);
    EXPECT_TRUE(fs::is_empty(dir / "notes")) << "the note goes either way";
  }
}

TEST(LinkFreeOpen, ARemovalTakesOnlyTheFileThatWasOpenedFromItsOwnFolder) {
  const testing::TempDir dir;
  testing::write_text(dir / "folder/threat", "threat");
  testing::write_text(dir / "elsewhere/threat", "someone else's");
  const auto folder = FolderHandle::open_without_links(dir / "folder");
  const auto source = SourceFile::open_at(folder, "threat");
  ASSERT_TRUE(source.is_open());

  // The folder's name now leads elsewhere: the removal still happens in the folder opened.
  fs::rename(dir / "folder", dir / "moved");
  fs::create_directory_symlink(dir / "elsewhere", dir / "folder");
  source.remove_from(folder, "threat");
  EXPECT_FALSE(fs::exists(dir / "moved/threat"));
  EXPECT_EQ(testing::read_text(dir / "elsewhere/threat"), "someone else's");

  // Another file under the name is kept, and so is a name that is gone.
  testing::write_text(dir / "moved/threat", "a new file");
  EXPECT_EQ(error_of([&] { source.remove_from(folder, "threat"); }),
            "Device or resource busy (os error 16)");
  EXPECT_EQ(testing::read_text(dir / "moved/threat"), "a new file");
  fs::remove(dir / "moved/threat");
  EXPECT_EQ(error_of([&] { source.remove_from(folder, "threat"); }),
            "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace korvanel::platform
