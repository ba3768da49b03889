#include "paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"
#include "util/error.h"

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

TEST(ResourcesDir, WalksUpFromTheExecutableThenFallsBack) {
  TempDir dir;
  write_text(dir / "project/resources/data/signatures.bin", "x");
  write_text(dir / "project/build/rules/a.yar", "rule");
  const auto exe = dir / "project/build/src/korvanel";
  EXPECT_EQ(resources_dir_from("data/signatures.bin", exe),
            dir / "project/resources/data/signatures.bin");
  EXPECT_EQ(resources_dir_from("rules", exe), dir / "project/build/rules");
  // Only a program run from its build folder falls back to the source tree.
  EXPECT_EQ(resources_dir_from("nowhere/at/all.bin", build_root() / "src/korvanel"),
            std::filesystem::path(KORVANEL_SOURCE_RESOURCES) / "nowhere/at/all.bin");
  EXPECT_EQ(resources_dir_from("nowhere/at/all.bin", exe),
            dir / "project/build/share/korvanel/nowhere/at/all.bin");
}

// An installed copy reads <prefix>/share/korvanel, wherever the prefix was moved to, and never the
// checkout it was built from.
TEST(ResourcesDir, AnInstalledProgramReadsItsShareFolder) {
  TempDir dir;
  write_text(dir / "usr/share/korvanel/rules/starter.yar", "rule");
  write_text(dir / "usr/resources/rules/other.yar", "rule");
  const auto exe = dir / "usr/bin/korvanel";
  EXPECT_EQ(installed_resource_dir(exe), dir / "usr/share/korvanel");
  EXPECT_EQ(resources_dir_from("rules", exe), dir / "usr/share/korvanel/rules");
  // Missing from the installation: its own place, not the source tree's copy.
  EXPECT_EQ(resources_dir_from("data/signatures.bin", exe),
            dir / "usr/share/korvanel/data/signatures.bin");
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(KORVANEL_SOURCE_RESOURCES) /
                                      "data/signatures.bin"));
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
  // Missing under the installed folder: the walk still runs.
  write_text(dir / "tree/resources/data/malicious_urls.bin", "x");
  EXPECT_EQ(resources_dir_from("data/malicious_urls.bin", dir / "tree/bin/korvanel"),
            dir / "tree/resources/data/malicious_urls.bin");
}

TEST(HostsHelperPaths, TheInstalledHelperAndItsListComeFirst) {
  TempDir dir;
  const std::filesystem::path program = dir / "usr/bin/korvanel";
  const std::filesystem::path helper = dir / "usr/libexec/korvanel/korvanel-hosts-helper";
  const std::filesystem::path list = dir / "usr/share/korvanel/data/malicious_urls.bin";
  const std::filesystem::path source_list =
      std::filesystem::path(KORVANEL_SOURCE_RESOURCES) / "data/malicious_urls.bin";

  // Not installed: the build tree's helper and the source tree's list.
  EXPECT_NE(hosts_helper_path_from(program), helper);
  EXPECT_EQ(hosts_helper_path_from(program).filename(), "korvanel-hosts-helper");
  EXPECT_EQ(hosts_helper_blocklist_path(helper), source_list);

  write_text(program, "");
  write_text(helper, "");
  write_text(list, "");
  EXPECT_EQ(hosts_helper_path_from(program), helper);
  EXPECT_EQ(hosts_helper_blocklist_path(helper), list);
  EXPECT_EQ(hosts_helper_blocklist_path(dir / "bin/korvanel-hosts-helper"), source_list);
}

}  // namespace
}  // namespace korvanel
