// The tray's icon file, written where another user of the machine may have been first: a folder
// they made, or a link they left under the icon's name. Planting as another user needs root (the
// test gives the planted files to uid 65534); without root those cases skip.
#include "shell/tray_indicator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/private_files.h"
#include "support/test_support.h"

namespace korvanel::shell {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

constexpr uid_t kOtherUser = 65534;

WindowIcon red_icon() {
  WindowIcon icon;
  for (int i = 0; i < WindowIcon::kSize * WindowIcon::kSize; ++i) {
    icon.rgba.insert(icon.rgba.end(), {255, 0, 0, 255});
  }
  return icon;
}

bool is_png(const fs::path& path) { return read_text(path).starts_with("\x89PNG\r\n\x1a\n"); }

TEST(TrayIcon, IsWrittenPrivatelyIntoAFolderOfOurOwn) {
  TempDir dir;
  const fs::path icon_dir = dir / "cache/com.korvanel.app/tray";
  write_tray_icon(red_icon(), icon_dir);
  const fs::path file = icon_dir / "korvanel-tray.png";
  EXPECT_TRUE(is_png(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(icon_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second start replaces it.
  write_tray_icon(red_icon(), icon_dir);
  EXPECT_TRUE(is_png(file));
}

TEST(TrayIcon, ALinkUnderItsNameIsReplacedNotWrittenThrough) {
  TempDir dir;
  const fs::path victim = dir / "home/.bashrc";
  write_text(victim, "alias ls='ls --color'\n");
  const fs::path icon_dir = dir / "cache/com.korvanel.app/tray";
  fs::create_directories(icon_dir);
  fs::create_symlink(victim, icon_dir / "korvanel-tray.png");
  write_tray_icon(red_icon(), icon_dir);
  EXPECT_EQ(read_text(victim), "alias ls='ls --color'\n");
  EXPECT_FALSE(fs::is_symlink(icon_dir / "korvanel-tray.png"));
  EXPECT_TRUE(is_png(icon_dir / "korvanel-tray.png"));
}

TEST(TrayIcon, AFolderAnotherUserMadeFirstIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant files as another user";
  TempDir dir;
  const fs::path victim = dir / "home/.bashrc";
  write_text(victim, "alias ls='ls --color'\n");
  // The other user made the tray folder itself, or the program's cache folder above it (and could
  // rename ours away), and left a link to the victim's file under the icon's name.
  for (const bool parent : {false, true}) {
    const fs::path cache = dir / (parent ? "cache-a/com.korvanel.app" : "cache-b/com.korvanel.app");
    const fs::path icon_dir = cache / "tray";
    fs::create_directories(icon_dir);
    fs::create_symlink(victim, icon_dir / "korvanel-tray.png");
    const fs::path planted = parent ? cache : icon_dir;
    ASSERT_EQ(::lchown(planted.c_str(), kOtherUser, kOtherUser), 0);
    EXPECT_THROW(write_tray_icon(red_icon(), icon_dir), platform::UnsafePathError) << planted;
    EXPECT_EQ(read_text(victim), "alias ls='ls --color'\n") << planted;
  }
}

// A cache root others may write to (a shared group folder, setgid as such folders are) lets them
// rename the program's cache folder away and put their own in its place: refused as the data
// folder is, and an icon folder replaced after the write is told apart from the one written to.
TEST(TrayIcon, TheFoldersAboveTheCacheAreCheckedAndAReplacedFolderIsNoticed) {
  TempDir dir;
  const fs::path shared = dir / "shared-cache";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 02775), 0);
  {
    // A group folder: other accounts are in its group.
    const korvanel::testing::GroupMembersScope members(true);
    EXPECT_THROW(write_tray_icon(red_icon(), shared / "com.korvanel.app/tray"),
                 platform::UnsafePathError);
  }

  const fs::path cache = dir / "cache/com.korvanel.app";
  const TrayIconFolder written = write_tray_icon(red_icon(), cache / "tray");
  EXPECT_EQ(written.path, cache / "tray");
  EXPECT_TRUE(tray_icon_folder_unchanged(written));
  fs::rename(cache, dir / "cache/moved-away");
  fs::create_directories(cache / "tray");
  write_text(cache / "tray/korvanel-tray.png", "someone else's icon");
  EXPECT_FALSE(tray_icon_folder_unchanged(written));
  fs::remove_all(cache);
  EXPECT_FALSE(tray_icon_folder_unchanged(written));
}

}  // namespace
}  // namespace korvanel::shell
