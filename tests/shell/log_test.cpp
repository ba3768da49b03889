/*
 * Covers the log from the formatting of a single record up to the complete logger. The formatting
 * tests pass times in directly, while the file tests use a temporary folder and a manual clock
 * that stands still, which makes rotated names predictable. RotatingFile is tested alone with
 * small limits, then Logger is tested for sending the same records to its file and to standard
 * error, including when the file cannot be created.
 */
#include "shell/log.h"

#include <gtest/gtest.h>

#include <set>

#include "support/test_support.h"

namespace korvanel::shell::log {
namespace {

using korvanel::testing::read_text;
using korvanel::testing::TempDir;

constexpr std::int64_t kJan31Noon = 1769860800000;  // 2026-01-31T12:00:00Z

// Returns bare file names in a set, because directory iteration has no defined order and the tests
// compare complete folder contents.
std::set<std::string> files_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

TEST(Log, RecordFormatAndRotatedNamesUseUtc) {
  // Milliseconds are cut off, not shown: 5250 ms after noon gives 12:00:05.
  EXPECT_EQ(format_record(kJan31Noon + 5250, Level::Info, "korvanel_lib", "warm: ready"),
            "[2026-01-31][12:00:05][korvanel_lib][INFO] warm: ready\n");
  // An empty message still leaves the space after the level, so the record's prefix has one fixed
  // form.
  EXPECT_EQ(format_record(0, Level::Error, "t", ""), "[1970-01-01][00:00:00][t][ERROR] \n");
  // 61000 ms is one minute and one second, giving 12-01-01. The time is written with dashes where
  // a record has colons.
  EXPECT_EQ(rotated_name("Korvanel", kJan31Noon + 61000), "Korvanel_2026-01-31_12-01-01.log");
}

// A file's name reaches messages: its line breaks must not start a record of its own.
TEST(Log, ARecordIsOneLineWhateverItsMessageHolds) {
  // The target is escaped as well as the message: its newline becomes [U+000A], and the only real
  // line break is the one that ends the record.
  EXPECT_EQ(
      format_record(0, Level::Warn, "web\nview",
                    "gone: /tmp/a\n[1970-01-01][00:00:00][t][INFO] ok\r"),
      "[1970-01-01][00:00:00][web[U+000A]view][WARN] gone: /tmp/a[U+000A][1970-01-01][00:00:00]"
      "[t][INFO] ok[U+000D]\n");
  // U+202E reverses the display order of the text after it, which could make the name appear to
  // end in another extension. It is therefore spelled out like a line break.
  EXPECT_EQ(format_record(0, Level::Info, "t", "evil\u202etxt.exe"),
            "[1970-01-01][00:00:00][t][INFO] evil[U+202E]txt.exe\n");
}

TEST(Log, AFullFileMovesToAStampedNameAndNothingIsDeleted) {
  TempDir dir;
  ManualClock clock(kJan31Noon);
  RotatingFile file(dir.path(), "Korvanel", kMaxFileBytes, clock);
  const std::string record(1000, 'x');
  for (int i = 0; i < 2000; ++i) file.write(record);  // exactly 2,000,000 bytes: still one file
  EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"Korvanel.log"});
  // The file is exactly at its limit, so this record would exceed it. The full file is renamed
  // first and the record then opens a new one, which keeps records whole.
  file.write("one more\n");
  EXPECT_EQ(files_in(dir.path()),
            (std::set<std::string>{"Korvanel.log", "Korvanel_2026-01-31_12-00-00.log"}));
  EXPECT_EQ(std::filesystem::file_size(dir / "Korvanel_2026-01-31_12-00-00.log"), kMaxFileBytes);
  EXPECT_EQ(read_text(dir / "Korvanel.log"), "one more\n");
}

TEST(Log, RotationsWithinOneSecondKeepEveryFile) {
  TempDir dir;
  ManualClock clock(kJan31Noon);
  // Each record is 9 bytes and the limit is 10, so every write after the first would reach 18 and
  // rotates instead. The clock never moves, so all three rotations want the same name, and the
  // later two get .1 and .2 rather than overwriting it.
  RotatingFile file(dir.path(), "Korvanel", 10, clock);
  for (const char* r : {"aaaaaaaa\n", "bbbbbbbb\n", "cccccccc\n", "dddddddd\n"}) file.write(r);
  EXPECT_EQ(files_in(dir.path()),
            (std::set<std::string>{"Korvanel.log", "Korvanel_2026-01-31_12-00-00.log",
                                   "Korvanel_2026-01-31_12-00-00.1.log",
                                   "Korvanel_2026-01-31_12-00-00.2.log"}));
  EXPECT_EQ(read_text(dir / "Korvanel_2026-01-31_12-00-00.log"), "aaaaaaaa\n");
  EXPECT_EQ(read_text(dir / "Korvanel.log"), "dddddddd\n");
}

TEST(Log, AnExistingFileIsContinuedAndCountedTowardsTheLimit) {
  TempDir dir;
  // The 15 bytes already there plus the 6 of the new record make 21, over the limit of 20.
  // Counting from zero on opening would have left a single file.
  korvanel::testing::write_text(dir / "Korvanel.log", std::string(15, 'o'));
  ManualClock clock(kJan31Noon);
  RotatingFile file(dir.path(), "Korvanel", 20, clock);
  file.write("12345\n");
  EXPECT_EQ(files_in(dir.path()).size(), 2u);
  EXPECT_EQ(read_text(dir / "Korvanel.log"), "12345\n");
}

TEST(Log, InfoAndAboveGoToTheFileAndStandardError) {
  TempDir dir;
  ManualClock clock(kJan31Noon);
  Logger::Options options;
  options.file_dir = dir / "logs";
  // Options holds only a pointer, so the clock is declared before the logger and outlives it.
  options.clock = &clock;
  Logger logger(options);
  ::testing::internal::CaptureStderr();
  logger.log(Level::Debug, kTarget, "dropped");
  logger.log(Level::Trace, kTarget, "dropped");
  logger.log(Level::Info, kTarget, "kept");
  logger.log(Level::Error, "webview", "also kept");
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string expected =
      "[2026-01-31][12:00:00][korvanel_lib][INFO] kept\n"
      "[2026-01-31][12:00:00][webview][ERROR] also kept\n";
  EXPECT_EQ(err, expected);
  EXPECT_EQ(read_text(dir / "logs/Korvanel.log"), expected);
}

TEST(Log, AnUnwritableLogFolderLeavesStandardError) {
  TempDir dir;
  // A regular file stands where a parent folder is needed, so creating "logs" beneath it fails
  // whatever rights the test runs with.
  korvanel::testing::write_text(dir / "file", "");
  Logger::Options options;
  options.file_dir = dir / "file" / "logs";
  Logger logger(options);
  ::testing::internal::CaptureStderr();
  logger.log(Level::Warn, kTarget, "first");
  logger.log(Level::Warn, kTarget, "second");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[WARN] first"), std::string::npos) << err;
  EXPECT_NE(err.find("[WARN] second"), std::string::npos) << err;
  // Equal first and last positions mean that the notice is not repeated for the second record.
  EXPECT_EQ(err.find("cannot be written"), err.rfind("cannot be written")) << "reported once";
}

}  // namespace
}  // namespace korvanel::shell::log
