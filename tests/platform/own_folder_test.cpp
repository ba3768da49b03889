// Folders the program keeps its own files in, where another user of the machine may have been
// first. Planting as another user needs root (the planted files go to uid 65534); without root
// those cases skip.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
  // The user's group has another member here: its write is someone else's.
  const testing::GroupMembersScope members(true);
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
  // Write for a group no one else is in is the user's own: the folder is taken and closed.
  const testing::GroupMembersScope alone(false);
  fs::create_directory(dir / "alone");
  fs::permissions(dir / "alone", fs::perms(0770));
  EXPECT_EQ(refusal([&] { open_own_folder(dir / "alone"); }), "");
  EXPECT_EQ(mode_of(dir / "alone"), 0700u);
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

// Group write is what another user in that group can do too: anything of the data folder, and a
// folder above it (XDG_DATA_HOME in a folder a team shares, say) unless it is sticky, may have it
// only for the user's own group, and only while no other account belongs to that group.
TEST(CheckOwnTree, GroupWriteIsRefusedUnlessTheGroupIsTheUsersAlone) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    const char* entry;  // below the data folder; "." for the data folder, "" for the one above
    unsigned mode;
    bool other_group;
    bool group_shared;  // another account belongs to the user's group
    bool refused;
  };
  const Case cases[] = {
      {"a file writable by the user's own group", "settings.json", 0660, false, false, false},
      {"a file writable by the user's group that others are in", "settings.json", 0660, false, true,
       true},
      {"a file writable by another group", "settings.json", 0660, true, false, true},
      {"the data folder writable by the user's own group", ".", 0770, false, false, false},
      {"the data folder writable by a group others are in", ".", 0770, false, true, true},
      {"a sub-folder writable by a group others are in", "store", 0770, false, true, true},
      {"a folder above writable by the user's own group", "", 0770, false, false, false},
      {"a folder above writable by a group others are in", "", 0770, false, true, true},
      {"a folder above writable by another group", "", 0770, true, false, true},
      {"a sticky folder above writable by a group others are in", "", 01770, false, true, false},
  };
  for (const Case& c : cases) {
    if (c.other_group && !root) continue;
    testing::GroupMembersScope members(c.group_shared);
    TempDir dir;
    const fs::path above = dir / "shared";
    const fs::path data = above / "com.korvanel.app";
    open_own_folder(data);
    write_text(data / "settings.json", "{}");
    write_text(data / "store/blob", "x");
    fs::permissions(data / "store", fs::perms(0700));
    const fs::path target = std::string_view(c.entry) == "." ? data
                            : *c.entry                       ? data / c.entry
                                                             : above;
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

// The account databases' own answer, in a child that takes on the group asked about: a group
// another account has as its primary one is shared, a group no account is in is the user's alone,
// and a group the user is not in is never the user's.
TEST(GroupShared, TheAccountDatabasesSayWhetherTheUsersGroupHasOtherMembers) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking on another group id needs root";
  const struct passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr || nobody->pw_uid == 0) GTEST_SKIP() << "no account \"nobody\"";
  const gid_t nobodys_group = nobody->pw_gid;
  // Ids no account or group of a test machine uses.
  gid_t unused = 54321;
  while (::getgrgid(unused) != nullptr) ++unused;
  struct Case {
    const char* name;
    gid_t effective;
    std::uint32_t asked;
    bool shared;
  };
  const Case cases[] = {
      {"another account's primary group", nobodys_group, nobodys_group, true},
      {"a group with no member", unused, unused, false},
      {"a group the user is not in", unused, nobodys_group, true},
  };
  for (const Case& c : cases) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setresgid(c.effective, c.effective, c.effective) != 0) ::_exit(2);
      ::_exit(group_shared(c.asked) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), c.shared ? 1 : 0) << c.name;
  }
}

}  // namespace
}  // namespace korvanel::platform
