// Folders the program keeps its own files in, where another user of the machine may have been
// first. Planting as another user needs root (the planted files go to uid 65534); without root
// those cases skip.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/private_files.h"
#include "support/test_support.h"

namespace korvanel::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

constexpr uid_t kOtherUser = 65534;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void give_away(const fs::path& path) {
  ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0) << path;
}

// The refusal's text, empty when `check` accepted.
std::string refusal(const std::function<void()>& check) {
  try {
    check();
  } catch (const UnsafePathError& e) {
    return e.what();
  }
  return {};
}

TEST(OpenOwnFolder, MakesAMissingFolderPrivateAndClosesOurOwnToOthers) {
  TempDir dir;
  open_own_folder(dir / "a/b");
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a/b"), 0700u);
  fs::create_directory(dir / "open");
  fs::permissions(dir / "open", fs::perms(0755));
  open_own_folder(dir / "open");
  EXPECT_EQ(mode_of(dir / "open"), 0700u);
}

TEST(OpenOwnFolder, RefusesAFolderOthersCanChange) {
  TempDir dir;
  struct Case {
    const char* name;
    unsigned mode;
    bool other_owner;
    const char* refusal;  // how the text starts, after the folder's path
  };
  const Case cases[] = {
      {"world", 0777, false, "others can write to "},
      {"group", 0770, false, "others can write to "},
      {"theirs", 0700, true, " belongs to another user (uid 65534)"},
  };
  for (const Case& c : cases) {
    if (c.other_owner && ::geteuid() != 0) continue;
    const fs::path folder = dir / c.name;
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms(c.mode));
    if (c.other_owner) give_away(folder);
    const std::string text = refusal([&] { open_own_folder(folder); });
    EXPECT_NE(text.find(c.refusal), std::string::npos) << c.name << ": " << text;
    EXPECT_NE(text.find(folder.string()), std::string::npos) << text;
    EXPECT_EQ(mode_of(folder), c.mode) << "a refused folder is left as it is";
  }
}

TEST(OpenOwnFolder, FollowsOnlyALinkOfRootOrTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a link as another user";
  TempDir dir;
  fs::create_directory(dir / "ours");
  fs::create_directory_symlink(dir / "ours", dir / "by-us");
  open_own_folder(dir / "by-us");
  // Another user's link, in a folder of ours or in a folder of hers: owning the folder it sits
  // in makes her no one to trust.
  fs::create_directory_symlink(dir / "ours", dir / "by-them");
  give_away(dir / "by-them");
  fs::create_directory(dir / "hers");
  fs::create_directory_symlink(dir / "ours", dir / "hers/link");
  give_away(dir / "hers/link");
  give_away(dir / "hers");
  for (const fs::path& link : {dir / "by-them", dir / "hers/link"}) {
    EXPECT_EQ(refusal([&] { open_own_folder(link); }),
              "refusing to follow the symbolic link " + link.string() +
                  ", which belongs to another user (uid 65534)");
    EXPECT_EQ(refusal([&] { check_own_tree(link); }),
              "refusing to follow the symbolic link " + link.string() +
                  ", which belongs to another user (uid 65534)");
  }
}

TEST(CheckOwnTree, AcceptsOurOwnPrivateTree) {
  TempDir dir;
  const fs::path data = dir / "data/com.korvanel.app";
  open_own_folder(data);
  write_text(data / "settings.json", "{}");
  write_text(data / "quarantine_store/blob", "x");
  fs::permissions(data / "quarantine_store", fs::perms(0700));
  fs::create_symlink("/etc/hosts", data / "our-own-link");
  EXPECT_EQ(refusal([&] { check_own_tree(data); }), "");
}

TEST(CheckOwnTree, RefusesAnEntryOthersOwnOrCanWrite) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* entry;  // below the data folder; "" for the folder itself
    unsigned mode;
    bool other_owner;
    const char* refusal;
  };
  const Case cases[] = {
      {"", 0777, false, "others can write to "},
      {"", 0700, true, "belongs to another user (uid 65534)"},
      {"settings.json", 0666, false, "others can write to "},
      {"signatures.bin", 0600, true, "belongs to another user (uid 65534)"},
      {"quarantine_store/blob", 0600, true, "belongs to another user (uid 65534)"},
      {"quarantine_store", 0733, false, "others can write to "},
      {"instance.lock", 0600, true, "belongs to another user (uid 65534)"},
  };
  for (const Case& c : cases) {
    if (c.other_owner && !root) continue;
    TempDir dir;
    const fs::path data = dir / "com.korvanel.app";
    open_own_folder(data);
    write_text(data / "settings.json", "{}");
    write_text(data / "signatures.bin", "x");
    write_text(data / "instance.lock", "");
    write_text(data / "quarantine_store/blob", "x");
    fs::permissions(data / "quarantine_store", fs::perms(0700));
    const fs::path target = *c.entry ? data / c.entry : data;
    fs::permissions(target, fs::perms(c.mode));
    if (c.other_owner) give_away(target);
    const std::string text = refusal([&] { check_own_tree(data); });
    EXPECT_NE(text.find(c.refusal), std::string::npos) << c.entry << ": " << text;
    EXPECT_NE(text.find(target.string()), std::string::npos) << text;
  }
}

TEST(CheckOwnTree, RefusesAFolderAnotherUserCanSwapAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
  TempDir dir;
  // XDG_DATA_HOME on a folder another user made: they can rename our folder and put theirs there.
  const fs::path shared = dir / "shared";
  fs::create_directory(shared);
  give_away(shared);
  open_own_folder(shared / "com.korvanel.app");
  EXPECT_NE(refusal([&] { check_own_tree(shared / "com.korvanel.app"); })
                .find("belongs to another user (uid 65534), who can put another folder"),
            std::string::npos);
  // Writable by all without the sticky bit, as /tmp would be without it.
  const fs::path open = dir / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms(0777));
  open_own_folder(open / "com.korvanel.app");
  EXPECT_NE(refusal([&] { check_own_tree(open / "com.korvanel.app"); }).find("others can write"),
            std::string::npos);
  fs::permissions(open, fs::perms(01777));
  EXPECT_EQ(refusal([&] { check_own_tree(open / "com.korvanel.app"); }), "");
}

// Group write is what another user in that group can do too: a file of the data folder may have it
// only for the user's own group, and a folder above the data folder (XDG_DATA_HOME in a folder a
// team shares, say) not at all unless it is sticky.
TEST(CheckOwnTree, GroupWriteIsRefusedUnlessTheGroupIsTheUsersOwn) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    const char* entry;  // set up as given; "" for the folder holding the data folder
    unsigned mode;
    bool other_group;
    bool refused;
  };
  const Case cases[] = {
      {"a file writable by the user's own group", "settings.json", 0660, false, false},
      {"a file writable by another group", "settings.json", 0660, true, true},
      {"a folder above writable by the group", "", 0770, false, true},
      {"a sticky folder above writable by the group", "", 01770, false, false},
  };
  for (const Case& c : cases) {
    if (c.other_group && !root) continue;
    TempDir dir;
    const fs::path above = dir / "shared";
    const fs::path data = above / "com.korvanel.app";
    open_own_folder(data);
    write_text(data / "settings.json", "{}");
    const fs::path target = *c.entry ? data / c.entry : above;
    fs::permissions(target, fs::perms(c.mode));
    if (c.other_group) {
      ASSERT_EQ(::lchown(target.c_str(), static_cast<uid_t>(-1), kOtherUser), 0);
    }
    const std::string text = refusal([&] { check_own_tree(data); });
    if (c.refused) {
      EXPECT_NE(text.find("others can write to " + target.string()), std::string::npos)
          << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, "") << c.name;
    }
  }
}

}  // namespace
}  // namespace korvanel::platform
