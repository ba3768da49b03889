// The user's well-known folders: what user-dirs.dirs says, and only when the user alone could
// have written it. Giving the file to another user needs root; without it that case skips.
#include "platform/user_dirs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace korvanel::platform {
namespace {

namespace fs = std::filesystem;

TEST(UserDirsValue, ReadsTheFormTheXdgUserDirectoriesWrite) {
  const fs::path home = "/home/u";
  struct Case {
    const char* text;
    std::optional<fs::path> value;
  };
  const Case cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", home / "Downloads"},
      {"# comment\n  XDG_DOWNLOAD_DIR = \"/srv/dl/\"\n", fs::path("/srv/dl")},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"", home},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"", home},
      {"XDG_DOWNLOAD_DIR=\"$HOME/My\\\"Files\\\\x\"", home / "My\"Files\\x"},
      {"XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"/b\"\n", fs::path("/b")},  // the last wins
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/a\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"relative\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=/unquoted", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"/unclosed", std::nullopt},
      {"XDG_DOWNLOAD_DIRX=\"/other\"", std::nullopt},
      {"XDG_DESKTOP_DIR=\"/desk\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(user_dirs_value(c.text, "XDG_DOWNLOAD_DIR", home), c.value) << c.text;
  }
}

// XDG_CONFIG_HOME in a folder another user controls must not choose the folders that are watched,
// protected and quick-scanned: her user-dirs.dirs is not read, and the usual folders are used.
TEST(UserFolder, OnlyAConfigurationOfTheUsersAloneChoosesTheFolders) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  struct Case {
    const char* name;
    unsigned folder_mode;
    unsigned file_mode;
    bool other_owner;
    bool group_shared;
    bool read;
  };
  const Case cases[] = {
      {"the user's own", 0700, 0644, false, false, true},
      {"a folder open to all", 0777, 0644, false, false, false},
      {"a sticky folder open to all", 01777, 0644, false, false, false},
      {"a folder open to a group others are in", 0770, 0644, false, true, false},
      {"a folder open to the user's group alone", 0770, 0644, false, false, true},
      {"a file others can write", 0700, 0666, false, false, false},
      {"a file a group others are in can write", 0700, 0664, false, true, false},
      {"another user's file", 0700, 0644, true, false, false},
  };
  for (const Case& c : cases) {
    if (c.other_owner && ::geteuid() != 0) continue;
    const testing::GroupMembersScope members(c.group_shared);
    testing::TempDir dir;
    const fs::path config = dir / "config";
    testing::write_text(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/planted\"\n");
    ASSERT_EQ(::chmod((config / "user-dirs.dirs").c_str(), c.file_mode), 0);
    ASSERT_EQ(::chmod(config.c_str(), c.folder_mode), 0);
    if (c.other_owner) {
      ASSERT_EQ(::chown((config / "user-dirs.dirs").c_str(), 65534, 65534), 0);
    }
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    EXPECT_EQ(user_folder(UserFolder::Downloads),
              c.read ? fs::path("/srv/planted") : fs::path(home) / "Downloads")
        << c.name;
    EXPECT_EQ(user_folder(UserFolder::Documents), fs::path(home) / "Documents") << c.name;
  }
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace korvanel::platform
