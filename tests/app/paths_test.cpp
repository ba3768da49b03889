#include "paths.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/private_files.h"
#include "support/injected_faults.h"
#include "support/test_support.h"
#include "util/error.h"
#include "util/os_error.h"

namespace korvanel {
namespace {

using testing::TempDir;
using testing::write_text;

TEST(AppDataDir, CreatesTheFolderPrivatelyWithItsParents) {
  TempDir dir;
  HeadlessAppHandle app(dir / "a/b/com.korvanel.app");
  const auto path = app_data_dir(app);
  EXPECT_EQ(path, dir / "a/b/com.korvanel.app");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(app_data_dir(app), path);  // an existing folder is fine
}

TEST(AppDataDir, DefaultsToTheXdgDataFolder) {
  HeadlessAppHandle app;
  EXPECT_EQ(app_data_dir(app),
            std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "com.korvanel.app");
}

TEST(AppDataDir, ReportsFolderAndShellErrors) {
  TempDir dir;
  write_text(dir / "com.korvanel.app", "a file in the folder's place");
  HeadlessAppHandle blocked(dir / "com.korvanel.app");
  try {
    app_data_dir(blocked);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "File exists (os error 17)");
  }
  try {
    app_data_dir(testing::NoAppDataHandle());
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "app_data_dir: unknown path");
  }
}

// A data folder another user made first, or a file in it that is not ours alone, is refused
// before anything is read from it, with a text naming it and saying what to do. Files of another
// user need root (they go to uid 65534); without root those rows are skipped.
TEST(PrepareDataFolder, RefusesAFolderOrFileThatIsNotOursAlone) {
  struct Case {
    const char* entry;  // below the data folder; "" for the folder itself
    unsigned mode;
    bool other_owner;
  };
  const Case cases[] = {
      {"", 0700, true},
      {"", 0757, false},
      {"settings.json", 0600, true},
      {"local-api-token.txt", 0622, false},
      {"history.db", 0666, false},
  };
  for (const Case& c : cases) {
    if (c.other_owner && ::geteuid() != 0) continue;
    TempDir dir;
    const auto data = dir / "com.korvanel.app";
    write_text(data / "settings.json", R"({"theme":"dark"})");
    write_text(data / "local-api-token.txt", "0123456789abcdefXYZ");
    write_text(data / "history.db", "");
    std::filesystem::permissions(data, std::filesystem::perms(0700));
    const auto target = *c.entry ? data / c.entry : data;
    std::filesystem::permissions(target, std::filesystem::perms(c.mode));
    if (c.other_owner) {
      ASSERT_EQ(::lchown(target.c_str(), 65534, 65534), 0);
    }
    try {
      prepare_data_folder(data);
      ADD_FAILURE() << "accepted " << target;
    } catch (const platform::UnsafePathError& e) {
      const std::string text = e.what();
      EXPECT_TRUE(text.starts_with("Korvanel will not use its data folder " + data.string() + ": "))
          << text;
      EXPECT_NE(text.find(target.string() + (c.other_owner ? " belongs to another user (uid 65534)"
                                                           : " (mode ")),
                std::string::npos)
          << text;
      EXPECT_NE(text.find("set XDG_DATA_HOME to a folder of your own"), std::string::npos);
    }
  }
}

// Something else in the folder's place, or a folder above it that is not ours to write, leaves
// the program without its data folder: refused with the folder and what to do, as an unsafe one.
TEST(PrepareDataFolder, AFolderThatCannotBeMadeOrOpenedIsRefused) {
  TempDir dir;
  const auto data = [&](const char* place) { return dir / place / "com.korvanel.app"; };
  struct Case {
    const char* place;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"file", "File exists (os error 17)"},
      {"fifo", "File exists (os error 17)"},
      {"dangling", "File exists (os error 17)"},
      {"under-a-file", "File exists (os error 17)"},
  };
  std::filesystem::create_directories(dir / "file");
  write_text(data("file"), "a file in the folder's place");
  std::filesystem::create_directories(dir / "fifo");
  ASSERT_EQ(::mkfifo(data("fifo").c_str(), 0600), 0);
  std::filesystem::create_directories(dir / "dangling");
  std::filesystem::create_symlink(dir / "nowhere", data("dangling"));
  write_text(dir / "under-a-file", "a file where a folder above should be");
  if (::geteuid() != 0) {
    // Root may write into any folder; anyone else is stopped by one that is not theirs.
    std::filesystem::create_directories(dir / "closed");
    ASSERT_EQ(::chmod((dir / "closed").c_str(), 0555), 0);
    cases.push_back({"closed", "Permission denied (os error 13)"});
  }
  for (const auto& c : cases) {
    try {
      prepare_data_folder(data(c.place));
      ADD_FAILURE() << "accepted " << c.place;
    } catch (const DataFolderError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Korvanel cannot make or open its data folder " + data(c.place).string() + ": " +
                    c.reason +
                    ". It keeps its settings, signatures and records there and cannot run without "
                    "it. Remove or rename what is in its place, or set XDG_DATA_HOME to a folder "
                    "of your own, then start Korvanel again.");
    }
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(data("file")));
  EXPECT_TRUE(std::filesystem::is_symlink(data("dangling")));
}

TEST(PrepareDataFolder, MakesAMissingFolderAndAcceptsOurOwn) {
  TempDir dir;
  prepare_data_folder(dir / "share/com.korvanel.app");
  write_text(dir / "share/com.korvanel.app/settings.json", "{}");
  std::filesystem::permissions(dir / "share/com.korvanel.app/settings.json",
                               std::filesystem::perms(0600));
  EXPECT_NO_THROW(prepare_data_folder(dir / "share/com.korvanel.app"));
}

// A fresh folder inside the build folder, where a program counts as a build-folder run; removed
// at the end.
class BuildTreeDir {
 public:
  BuildTreeDir() {
    std::string pattern = (build_root() / "paths-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw Error("mkdtemp failed");
    path_ = pattern;
    std::filesystem::permissions(path_, std::filesystem::perms(0755));
  }
  BuildTreeDir(const BuildTreeDir&) = delete;
  BuildTreeDir& operator=(const BuildTreeDir&) = delete;
  ~BuildTreeDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// A program run from its build folder takes the source tree it was built from before anything
// it meets on the way up, then walks up for what the source tree lacks, and falls back to the
// source tree's path when nothing is found.
TEST(ResourcesDir, ABuildFolderProgramPrefersItsSourceTreeThenWalksUp) {
  BuildTreeDir dir;
  const std::filesystem::path source = KORVANEL_SOURCE_RESOURCES;
  write_text(dir / "project/resources/data/signatures.bin", "planted");
  write_text(dir / "project/resources/rules/aaa.yar", "rule planted { condition: true }");
  write_text(dir / "project/resources/data/only-here.bin", "x");
  write_text(dir / "project/build/extra/a.yar", "rule");
  const auto exe = dir / "project/build/src/korvanel";
  std::ostringstream log;
  EXPECT_EQ(resources_dir_from("data/signatures.bin", exe, log), source / "data/signatures.bin");
  EXPECT_EQ(resources_dir_from("rules", exe, log), source / "rules");
  EXPECT_EQ(resources_dir_from("data/only-here.bin", exe, log),
            dir / "project/resources/data/only-here.bin");
  EXPECT_EQ(resources_dir_from("extra", exe, log), dir / "project/build/extra");
  EXPECT_EQ(resources_dir_from("nowhere/at/all.bin", exe, log), source / "nowhere/at/all.bin");
  EXPECT_EQ(log.str(), "");
}

// A resource on the way up that another user could have planted or could change is passed over
// with one line naming it and why, and the search goes on to one of ours.
TEST(ResourcesDir, ACandidateOthersCanChangeIsPassedOver) {
  struct Case {
    const char* what;
    const char* rel;
    std::function<void(const BuildTreeDir&, const std::filesystem::path& planted)> spoil;
    std::string reason;  // after "passing over <planted>: "; "{dir}" is the fixture
    bool group_shared = false;  // another account belongs to the user's group
    bool needs_root = false;
  };
  const auto chmod = [](const std::filesystem::path& path, unsigned mode) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  };
  const std::vector<Case> cases = {
      {"its resources folder is writable by others", "data/planted.bin",
       [&](const BuildTreeDir& d, const auto&) { chmod(d / "tree/resources", 0777); },
       "others can write to {dir}/tree/resources (mode 0777)"},
      {"its data folder is writable by others", "data/planted.bin",
       [&](const BuildTreeDir& d, const auto&) { chmod(d / "tree/resources/data", 0773); },
       "others can write to {dir}/tree/resources/data (mode 0773)"},
      {"the file is writable by others", "data/planted.bin",
       [&](const BuildTreeDir&, const auto& planted) { chmod(planted, 0646); },
       "others can write to {dir}/tree/resources/data/planted.bin (mode 0646)"},
      {"a folder far above is writable by others", "data/planted.bin",
       [&](const BuildTreeDir& d, const auto&) { chmod(d / "tree", 0757); },
       "others can write to {dir}/tree (mode 0757)"},
      {"the file is writable by a group the user is not in", "data/planted.bin",
       [&](const BuildTreeDir&, const auto& planted) {
         chmod(planted, 0664);
         ASSERT_EQ(::lchown(planted.c_str(), static_cast<uid_t>(-1), 65534), 0);
       },
       "others can write to {dir}/tree/resources/data/planted.bin (mode 0664)", false, true},
      {"the file is writable by the user's group, which others are in", "data/planted.bin",
       [&](const BuildTreeDir&, const auto& planted) { chmod(planted, 0664); },
       "others can write to {dir}/tree/resources/data/planted.bin (mode 0664)", true},
      {"a folder far above is writable by the user's group, which others are in",
       "data/planted.bin", [&](const BuildTreeDir& d, const auto&) { chmod(d / "tree", 0775); },
       "others can write to {dir}/tree (mode 0775)", true},
      {"a rule folder open to all, even sticky", "planted-rules",
       [&](const BuildTreeDir&, const auto& planted) { chmod(planted, 01777); },
       "others can write to {dir}/tree/resources/planted-rules (mode 1777)"},
      {"a folder on the way is a link", "data/planted.bin",
       [](const BuildTreeDir& d, const auto&) {
         std::filesystem::rename(d / "tree/resources/data", d / "tree/elsewhere");
         std::filesystem::create_directory_symlink(d / "tree/elsewhere", d / "tree/resources/data");
       },
       "the symbolic link {dir}/tree/resources/data is on the way"},
      {"the file is a link", "data/planted.bin",
       [](const BuildTreeDir& d, const auto& planted) {
         std::filesystem::remove(planted);
         write_text(d / "tree/real.bin", "x");
         std::filesystem::create_symlink(d / "tree/real.bin", planted);
       },
       "{dir}/tree/resources/data/planted.bin is a symbolic link"},
  };
  for (const Case& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;
    const testing::GroupMembersScope members(c.group_shared);
    BuildTreeDir dir;
    const auto planted = dir / "tree/resources" / c.rel;
    const auto ours = dir / "resources" / c.rel;
    for (const auto& place : {planted, ours}) {
      if (std::string_view(c.rel).find('/') == std::string_view::npos) {
        write_text(place / "a.yar", "rule");
      } else {
        write_text(place, "x");
      }
    }
    c.spoil(dir, planted);
    std::ostringstream log;
    EXPECT_EQ(resources_dir_from(c.rel, dir / "tree/bin/korvanel", log), ours) << c.what;
    std::string reason = c.reason;
    reason.replace(reason.find("{dir}"), 5, dir.path().string());
    EXPECT_EQ(log.str(), "[korvanel] resources: passing over " + planted.string() + ": " + reason +
                             "\n")
        << c.what;
  }
}

// Write for the user's own group is the user's own while no other account is in the group: such a
// candidate is taken.
TEST(ResourcesDir, ACandidateTheUsersGroupAloneCanWriteIsTaken) {
  const testing::GroupMembersScope members(false);
  BuildTreeDir dir;
  const auto planted = dir / "tree/resources/data/grouped.bin";
  write_text(planted, "x");
  ASSERT_EQ(::chmod(planted.c_str(), 0664), 0);
  ASSERT_EQ(::chmod((dir / "tree").c_str(), 0775), 0);
  std::ostringstream log;
  EXPECT_EQ(resources_dir_from("data/grouped.bin", dir / "tree/bin/korvanel", log), planted);
  EXPECT_EQ(log.str(), "");
}

// A program inside a resources folder meets that folder's candidate twice on the way up (as the
// folder's own and as the resources folder of the one above): it is passed over with one line.
TEST(ResourcesDir, ACandidateMetTwiceIsNamedOnce) {
  BuildTreeDir dir;
  const auto planted = dir / "tree/resources/data/twice.bin";
  write_text(planted, "x");
  ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
  std::ostringstream log;
  EXPECT_EQ(resources_dir_from("data/twice.bin", dir / "tree/resources/bin/korvanel", log),
            std::filesystem::path());
  EXPECT_EQ(log.str(), "[korvanel] resources: passing over " + planted.string() +
                           ": others can write to " + planted.string() + " (mode 0666)\n");
}

// A file the program needs that is there but passed over is an error, never taken for a missing
// one (which would give an empty blocklist, or only the built-in signature); a missing one is its
// path, for the reader to report.
TEST(ResourcesDir, ARequiredFileThatIsPassedOverIsAnErrorAndAMissingOneItsPath) {
  BuildTreeDir dir;
  const auto planted = dir / "tree/resources/data/only-here.bin";
  write_text(planted, "x");
  ASSERT_EQ(::chmod(planted.c_str(), 0646), 0);
  const auto exe = dir / "tree/bin/korvanel";
  std::ostringstream log;
  EXPECT_EQ(resources_dir_from("data/only-here.bin", exe, log), std::filesystem::path());
  try {
    resource_file_from("data/only-here.bin", exe, log);
    ADD_FAILURE() << "a passed-over file was taken";
  } catch (const Error& e) {
    // The reason it was passed over, not a guess at one.
    EXPECT_EQ(std::string(e.what()),
              fmt::format("the shipped data/only-here.bin was passed over: {}: others can write to "
                          "{} (mode 0646)",
                          planted.string(), planted.string()));
  }
  EXPECT_EQ(resource_file_from("data/nowhere.bin", exe, log).filename(), "nowhere.bin");
}

// Only "no such file" is a candidate that is not there. One whose look failed is looked at again
// by its check (which passes over one it cannot look at, with the error it got) and taken, never
// passed by for a missing file elsewhere.
TEST(ResourcesDir, ACandidateThatCannotBeLookedAtIsNotTakenForAMissingOne) {
  BuildTreeDir dir;
  const auto planted = dir / "tree/resources/data/only-here.bin";
  write_text(planted, "x");
  const auto exe = dir / "tree/bin/korvanel";
  for (const int error : {EACCES, EIO}) {
    SCOPED_TRACE(error);
    const testing::FaultScope faults;
    std::ostringstream log;
    testing::fail_next(testing::FaultCall::Stat, "tree/resources/data/only-here.bin", error);
    EXPECT_EQ(resources_dir_from("data/only-here.bin", exe, log), planted);
    EXPECT_EQ(testing::faults_fired(), 1);

    testing::fail_next(testing::FaultCall::Stat, "tree/resources/data/only-here.bin", error);
    EXPECT_EQ(resource_file_from("data/only-here.bin", exe, log), planted);
  }
}

// As in /tmp: in a folder everybody may write to, with the sticky bit, a resources folder
// another user made is passed over, and a folder of ours below it is still ours.
TEST(ResourcesDir, AnotherUsersFolderInASharedStickyFolderIsPassedOver) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a folder to another user (uid 65534) needs root";
  }
  BuildTreeDir dir;
  const auto shared = dir / "shared";
  std::filesystem::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  write_text(shared / "resources/data/planted.bin", "theirs");
  write_text(shared / "victim/resources/data/ours.bin", "ours");
  write_text(dir / "resources/data/planted.bin", "ours");
  for (const char* rel : {"resources", "resources/data", "resources/data/planted.bin"}) {
    ASSERT_EQ(::lchown((shared / rel).c_str(), 65534, 65534), 0);
  }
  const auto exe = shared / "victim/build/src/korvanel";
  std::ostringstream log;
  EXPECT_EQ(resources_dir_from("data/ours.bin", exe, log),
            shared / "victim/resources/data/ours.bin");
  EXPECT_EQ(log.str(), "");
  EXPECT_EQ(resources_dir_from("data/planted.bin", exe, log), dir / "resources/data/planted.bin");
  EXPECT_EQ(log.str(), "[korvanel] resources: passing over " +
                           (shared / "resources/data/planted.bin").string() + ": " +
                           (shared / "resources/data/planted.bin").string() +
                           " belongs to another user (uid 65534)\n");
  // A folder of theirs on the way is named as such.
  ASSERT_EQ(::lchown((shared / "resources/data/planted.bin").c_str(), 0, 0), 0);
  log.str("");
  EXPECT_EQ(resources_dir_from("data/planted.bin", exe, log), dir / "resources/data/planted.bin");
  EXPECT_NE(log.str().find((shared / "resources/data").string() +
                           " belongs to another user (uid 65534)"),
            std::string::npos)
      << log.str();
}

// An installed copy reads <prefix>/share/korvanel, wherever the prefix was moved to, and nothing
// else: not a resources folder above it, not the checkout it was built from.
TEST(ResourcesDir, AnInstalledProgramReadsItsShareFolderOnly) {
  TempDir dir;
  write_text(dir / "usr/share/korvanel/rules/starter.yar", "rule");
  write_text(dir / "usr/resources/rules/other.yar", "rule");
  write_text(dir / "usr/resources/data/signatures.bin", "planted");
  write_text(dir / "usr/bin/data/malicious_urls.bin", "planted");
  const auto exe = dir / "usr/bin/korvanel";
  EXPECT_EQ(installed_resource_dir(exe), dir / "usr/share/korvanel");
  for (const char* rel : {"rules", "data/signatures.bin", "data/malicious_urls.bin"}) {
    EXPECT_EQ(resources_dir_from(rel, exe), dir / "usr/share/korvanel" / rel) << rel;
  }
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(KORVANEL_SOURCE_RESOURCES) /
                                      "data/signatures.bin"));
  // Its own folder open to others is passed over too, for nothing: no other place is read.
  ASSERT_EQ(::chmod((dir / "usr/share/korvanel").c_str(), 0777), 0);
  std::ostringstream log;
  EXPECT_EQ(resources_dir_from("rules", exe, log), std::filesystem::path());
  EXPECT_EQ(log.str(), "[korvanel] resources: passing over " +
                           (dir / "usr/share/korvanel/rules").string() + ": others can write to " +
                           (dir / "usr/share/korvanel").string() + " (mode 0777)\n");
}

TEST(ResourcesDir, TellsTheBuildFolderFromAnInstallation) {
  TempDir dir;
  struct Case {
    std::filesystem::path executable;
    bool in_build_tree;
  };
  const Case cases[] = {
      {build_root() / "src/korvanel", true},
      {build_root() / "src/../src/korvanel", true},
      {build_root(), false},
      {build_root().string() + "-other/src/korvanel", false},
      {dir / "usr/bin/korvanel", false},
      {"/usr/bin/korvanel", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_build_tree_executable(c.executable), c.in_build_tree) << c.executable;
  }
  EXPECT_TRUE(running_from_build_tree()) << "the tests run from the build folder";
}

TEST(ResourcesDir, TheInstalledFolderWinsOnceSet) {
  TempDir dir;
  write_text(dir / "installed/rules/x.yar", "rule");
  write_text(dir / "tree/resources/rules/y.yar", "rule");
  set_resource_dir(dir / "installed");
  set_resource_dir(dir / "ignored");  // only the first call counts
  EXPECT_EQ(resources_dir_from("rules", dir / "tree/bin/korvanel"), dir / "installed/rules");
  // Missing under the installed folder: the program's own place, not a walk.
  write_text(dir / "tree/resources/data/malicious_urls.bin", "x");
  EXPECT_EQ(resources_dir_from("data/malicious_urls.bin", dir / "tree/bin/korvanel"),
            dir / "tree/share/korvanel/data/malicious_urls.bin");
}

// An installed program runs only the helper installed beside it, and that helper writes only the
// list installed with it: with either missing, never the build tree's.
TEST(HostsHelperPaths, AnInstalledCopyUsesOnlyWhatWasInstalledWithIt) {
  TempDir dir;
  const std::filesystem::path program = dir / "usr/bin/korvanel";
  const std::filesystem::path helper = dir / "usr/libexec/korvanel/korvanel-hosts-helper";
  const std::filesystem::path list = dir / "usr/share/korvanel/data/malicious_urls.bin";
  for (const bool installed : {false, true}) {
    if (installed) {
      write_text(program, "");
      write_text(helper, "");
      write_text(list, "");
    }
    EXPECT_EQ(hosts_helper_path_from(program), helper) << installed;
    EXPECT_EQ(hosts_helper_blocklist_path(helper), list) << installed;
  }
  // The build's own program and helper use the build's helper and the source tree's list.
  const std::filesystem::path built = hosts_helper_path_from(build_root() / "src/korvanel");
  EXPECT_EQ(built.filename(), "korvanel-hosts-helper");
  EXPECT_TRUE(is_build_tree_executable(built)) << built;
  EXPECT_EQ(hosts_helper_blocklist_path(built),
            std::filesystem::path(KORVANEL_SOURCE_RESOURCES) / "data/malicious_urls.bin");
}

}  // namespace
}  // namespace korvanel
