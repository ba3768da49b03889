// Files the package manager installed: which of its lists are believed, and what they exempt.
#include "scanner/package_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>

#include "scanner/scan_fixtures.h"
#include "scanner/scan_pipeline.h"
#include "support/test_support.h"

namespace korvanel::testing {
namespace {

namespace fs = std::filesystem;
using package_files::Index;
using package_files::installed_unchanged;

std::string hex(const package_files::Md5& md5) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t b : md5) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// One line in the form of dpkg's md5sums lists: digest, two spaces, then the path without its
// leading slash. The lookups use the absolute path, so the index has to bring the two together.
std::string line_for(std::string_view path, std::string_view content) {
  return hex(package_files::md5_of(content)) + "  " + std::string(path) + "\n";
}

// Gives each test an info folder of its own, with modes that let its lists be believed.
class PackageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    info_ = dir_ / "info";
    fs::create_directory(info_);
    // The mode create_directory leaves depends on the umask, and lists in a folder others may
    // write are not believed.
    ASSERT_EQ(::chmod(info_.c_str(), 0755), 0);
  }

  void write_list(const std::string& name, const std::string& text, mode_t mode = 0644) {
    write_text(info_ / name, text);
    ASSERT_EQ(::chmod((info_ / name).c_str(), mode), 0);
  }

  TempDir dir_;
  fs::path info_;
};

TEST_F(PackageFiles, ARecordedFileIsExemptOnlyWithItsRecordedContent) {
  // Neither the malformed line nor the digest of 32 z's may stop the reading, since last.dll comes
  // after them and has to be found. A path goes on to the end of its line, blanks included.
  write_list("wine.md5sums",
             line_for("usr/lib/korvanel-test-kernel32.dll", "kernel32 bytes") +
                 line_for("tmp/korvanel-test.dll", "in a folder others write") +
                 line_for("usr/share/with space a b.dll", "spaced") + "not a line\n" +
                 std::string(32, 'z') + "  usr/bad.dll\n" +
                 line_for("usr/lib/last.dll", "no newline at the end").substr(0, 32 + 2 + 17));
  struct Case {
    const char* path;
    const char* content;
    bool exempt;
  };
  // Path and content have to match together. The path is brought to a normal form first, so
  // /usr/lib/./ finds the same record. The content is passed in, so these files need not exist.
  const Case cases[] = {
      {"/usr/lib/korvanel-test-kernel32.dll", "kernel32 bytes", true},
      {"/usr/lib/korvanel-test-kernel32.dll", "kernel32 bytes changed", false},
      {"/usr/lib/./korvanel-test-kernel32.dll", "kernel32 bytes", true},
      {"/home/user/kernel32.dll", "kernel32 bytes", false},
      {"/usr/share/with space a b.dll", "spaced", true},
      {"/usr/bad.dll", "", false},
      // dpkg installs into no folder another user can write: such a file is not looked up.
      {"/tmp/korvanel-test.dll", "in a folder others write", false},
      {"/usr/lib/last.dll", "no newline at the end", true},
      // The merged /usr shows /usr/lib as /lib.
      {"/lib/korvanel-test-kernel32.dll", "kernel32 bytes", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(installed_unchanged(c.path, c.content, info_), c.exempt) << c.path;
  }
}

TEST_F(PackageFiles, ListsOthersCouldHaveWrittenAreNotBelieved) {
  const std::string text = line_for("opt/korvanel-test-a.dll", "a");
  struct Case {
    const char* what;
    std::function<void(const fs::path& info)> make;
    bool believed;
  };
  // The later rows differ from the first in one respect, so a list believed by mistake points at
  // the check that let it through. The rows that call chown need root privileges, and their
  // ASSERT_EQ reports when those are lacking.
  const Case cases[] = {
      {"root's own list", [&](const fs::path& info) { write_text(info / "a.md5sums", text); },
       true},
      {"a list named otherwise", [&](const fs::path& info) { write_text(info / "a.list", text); },
       false},
      {"a list another user owns",
       [&](const fs::path& info) {
         write_text(info / "a.md5sums", text);
         ASSERT_EQ(::chown((info / "a.md5sums").c_str(), 4242, 4242), 0);
       },
       false},
      {"a list its group may write",
       [&](const fs::path& info) {
         write_text(info / "a.md5sums", text);
         ASSERT_EQ(::chmod((info / "a.md5sums").c_str(), 0664), 0);
       },
       false},
      {"a link to root's list",
       [&](const fs::path& info) {
         write_text(info / "elsewhere", text);
         fs::create_symlink(info / "elsewhere", info / "a.md5sums");
       },
       false},
      {"a folder others may write",
       [&](const fs::path& info) {
         write_text(info / "a.md5sums", text);
         ASSERT_EQ(::chmod(info.c_str(), 0777), 0);
       },
       false},
      {"a folder another user owns",
       [&](const fs::path& info) {
         write_text(info / "a.md5sums", text);
         ASSERT_EQ(::chown(info.c_str(), 4242, 4242), 0);
       },
       false},
      {"a folder reached through a link",
       [&](const fs::path& info) {
         // The link takes the folder's place under the same name. The remove works because the
         // folder is still empty at this point.
         fs::remove(info);
         fs::create_directory(info.string() + ".real");
         write_text(info.string() + ".real/a.md5sums", text);
         fs::create_directory_symlink(info.string() + ".real", info);
       },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new folder for each row, so that no index kept from an earlier row can answer.
    const fs::path info = dir_ / ("info" + std::to_string(n++));
    fs::create_directory(info);
    ASSERT_EQ(::chmod(info.c_str(), 0755), 0);
    c.make(info);
    // Asked both of a freshly loaded index and, below, through installed_unchanged, so the two
    // ways in have to agree.
    EXPECT_EQ(Index::load(info).recorded("/opt/korvanel-test-a.dll").has_value(), c.believed)
        << c.what;
    EXPECT_EQ(installed_unchanged("/opt/korvanel-test-a.dll", "a", info), c.believed) << c.what;
  }
}

TEST_F(PackageFiles, TwoListsThatDisagreeExemptNeither) {
  write_list("one.md5sums", line_for("usr/lib/x.dll", "first"));
  write_list("two.md5sums", line_for("usr/lib/x.dll", "second"));
  // The same record twice is no contradiction, so y.dll stays exempt. For x.dll nothing tells
  // which digest is right, so neither content passes.
  write_list("three.md5sums",
             line_for("usr/lib/y.dll", "same") + line_for("usr/lib/y.dll", "same"));
  EXPECT_FALSE(installed_unchanged("/usr/lib/x.dll", "first", info_));
  EXPECT_FALSE(installed_unchanged("/usr/lib/x.dll", "second", info_));
  EXPECT_TRUE(installed_unchanged("/usr/lib/y.dll", "same", info_));
}

TEST_F(PackageFiles, TheIndexIsReadAgainWhenTheFolderChanges) {
  write_list("p.md5sums", line_for("usr/lib/p.dll", "version 1"));
  // This lookup also makes the index known for the folder, so the ones after the rename depend on
  // its being read again.
  EXPECT_TRUE(installed_unchanged("/usr/lib/p.dll", "version 1", info_));
  // An upgrade writes the new list beside the old one and renames it over, as dpkg does.
  write_text(info_ / "p.md5sums.new", line_for("usr/lib/p.dll", "version 2"));
  struct stat before {};
  ASSERT_EQ(::stat(info_.c_str(), &before), 0);
  // The list keeps its path and the folder's entry now leads to the new file. An index kept from
  // before would go on exempting version 1 and refuse version 2.
  fs::rename(info_ / "p.md5sums.new", info_ / "p.md5sums");
  EXPECT_TRUE(installed_unchanged("/usr/lib/p.dll", "version 2", info_));
  EXPECT_FALSE(installed_unchanged("/usr/lib/p.dll", "version 1", info_));
}

// The pipeline on a Windows library the system installed that the classifier flags by its
// weights: reported under any other path, not where the package put it.
TEST(PackageFilesPipeline, AnInstalledLibraryIsNotReportedByTheHeuristicLayers) {
  ensure_stores();
  const fs::path installed = "/usr/lib/gcc/x86_64-w64-mingw32/12-win32/adalib/libgnat-12.dll";
  std::error_code error;
  // With an error_code a missing path gives false instead of an exception, so the test is skipped
  // where the package is absent.
  if (!fs::is_regular_file(installed, error)) {
    GTEST_SKIP() << installed << " is not installed (package gcc-mingw-w64-x86-64-win32-runtime)";
  }
  TempDir dir;
  fs::copy_file(installed, dir / "libgnat-12.dll");
  const auto db = signature_db_with({});
  const std::atomic<bool> never{false};
  // Counts just the hits of the two heuristic layers; other kinds of hit do not affect the test.
  const auto heuristic = [](const std::vector<scanner::ThreatHit>& hits) {
    return std::count_if(hits.begin(), hits.end(), [](const scanner::ThreatHit& h) {
      return h.match_type == "heuristic" || h.match_type == "ml_classifier";
    });
  };
  const auto copy_hits = scanner::scan_file(dir / "libgnat-12.dll", *db, nullptr, never);
  // The copy is the control: if it is not flagged, zero hits on the installed file would prove
  // nothing.
  if (heuristic(copy_hits) == 0) GTEST_SKIP() << "the heuristic layers do not flag " << installed;
  if (!installed_unchanged(installed, read_text(installed))) {
    GTEST_SKIP() << installed << " differs from what dpkg recorded for it";
  }
  // The bytes are the same as in the copy, so the path alone makes the difference.
  EXPECT_EQ(heuristic(scanner::scan_file(installed, *db, nullptr, never)), 0);
}

}  // namespace
}  // namespace korvanel::testing
