/*
 * Checks that a mapping shows a file's bytes, whole or up to a limit, and keeps them after the
 * name is replaced or removed, and that paths which cannot be mapped fail with the system's error
 * text.
 */
#include "platform/mapped_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"
#include "util/error.h"

namespace korvanel::platform {
namespace {

TEST(MappedFile, MapsTheWholeFileAndOutlivesRenameAndDelete) {
  testing::TempDir dir;
  testing::write_text(dir / "db", "first version");
  const MappedFile mapped = MappedFile::open(dir / "db");
  EXPECT_EQ(mapped.text(), "first version");

  // Replaced the way the updater does it, then deleted: the mapping keeps the old bytes.
  testing::write_text(dir / "db.tmp", "second");
  std::filesystem::rename(dir / "db.tmp", dir / "db");
  std::filesystem::remove(dir / "db");
  EXPECT_EQ(mapped.text(), "first version");
}

TEST(MappedFile, EmptyFilesAndPrefixes) {
  testing::TempDir dir;
  testing::write_text(dir / "empty", "");
  const MappedFile empty = MappedFile::open(dir / "empty");
  // mmap refuses a zero length, so an empty file needs an empty result instead of an error.
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_TRUE(empty.bytes().empty());

  testing::write_text(dir / "f", "0123456789");
  const ReadFile file = open_regular_file(dir / "f");
  EXPECT_EQ(MappedFile::map(file, 4).text(), "0123");
  // The limit is a ceiling: 100 on a ten-byte file gives ten bytes.
  EXPECT_EQ(MappedFile::map(file, 100).text(), "0123456789");
  MappedFile moved = MappedFile::map(file, 0);
  EXPECT_EQ(moved.size(), 0u);
  moved = MappedFile::map(file, 2);
  EXPECT_EQ(moved.text(), "01");
}

TEST(MappedFile, FailuresCarryTheOsText) {
  testing::TempDir dir;
  const auto error = [](const std::filesystem::path& path) -> std::string {
    try {
      MappedFile::open(path);
    } catch (const Error& e) {
      return e.what();
    }
    return "(mapped)";
  };
  EXPECT_EQ(error(dir / "missing"), "No such file or directory (os error 2)");
  EXPECT_EQ(error(dir.path()), "Is a directory (os error 21)");
  // A FIFO with no writer blocks a plain open for reading, so a wait there would hang this test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(error(dir / "fifo"), "Invalid argument (os error 22)");
}

}  // namespace
}  // namespace korvanel::platform
