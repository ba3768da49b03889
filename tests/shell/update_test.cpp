/*
 * Exercises the parts of updating that need no server: comparing versions, reading a release
 * record, filling in the endpoint's placeholders and replacing the program file. Bad input is
 * expected to throw Error, except in parse_version, which returns an empty optional. The install
 * tests work on files in a temporary folder and check that a refused install leaves the old
 * content in place.
 */
#include "shell/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_support.h"
#include "util/error.h"

namespace korvanel::shell::update {
namespace {

using korvanel::testing::read_text;
using korvanel::testing::TempDir;
using korvanel::testing::write_text;

TEST(UpdateVersions, OrderFollowsSemanticVersioning) {
  // Each pair holds the lower version first. Numbers compare as numbers: 0.1.10 is above 0.1.9,
  // though it sorts below it as text. A pre-release comes before its release, and a leading v is
  // ignored.
  const std::pair<std::string_view, std::string_view> ascending[] = {
      {"0.1.3", "0.1.4"},
      {"0.1.9", "0.1.10"},
      {"0.9.0", "0.10.0"},
      {"1.0.0-alpha", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-rc.1", "1.0.0"},
      {"0.1.3", "v0.2.0"},
      {"1.9.9", "2.0.0"},
  };
  for (const auto& [low, high] : ascending) {
    EXPECT_TRUE(is_newer(high, low)) << high << " > " << low;
    EXPECT_FALSE(is_newer(low, high)) << low << " < " << high;
  }
  EXPECT_FALSE(is_newer("0.1.3", "0.1.3"));
  // Build metadata after the plus sign takes no part in the order, so neither version is newer.
  EXPECT_FALSE(is_newer("0.1.3+build.7", "0.1.3"));
  for (const std::string_view bad :
       {"1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1..3", "a.b.c", "1.2.3-be ta", ""}) {
    EXPECT_FALSE(parse_version(bad).has_value()) << bad;
  }
  // A version that cannot be read throws instead of counting as older or newer.
  EXPECT_THROW(is_newer("latest", "0.1.3"), Error);
}

TEST(UpdateRecord, ReadsBothFormsForThisPlatform) {
  const std::string platform = platform_name();
  const Release single =
      parse_release(R"({"version":"0.2.0","notes":"fixes","pub_date":"2026-01-02T03:04:05Z",)"
                    R"("url":"https://cdn.example/k-0.2.0","signature":"c2ln"})",
                    platform);
  EXPECT_EQ(single.version, "0.2.0");
  EXPECT_EQ(single.notes, "fixes");
  EXPECT_EQ(single.url, "https://cdn.example/k-0.2.0");
  EXPECT_EQ(single.signature, "c2ln");

  const Release table = parse_release(
      R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"https://w","signature":"w"},)"
      R"(")" +
          platform + R"(":{"url":"https://l","signature":"l"}}})",
      platform);
  EXPECT_EQ(table.url, "https://l");
  EXPECT_EQ(table.signature, "l");
  EXPECT_TRUE(table.notes.empty());

  for (const std::string_view bad : {
           R"({"notes":"no version","url":"https://x","signature":"s"})",
           R"({"version":"0.2.0","signature":"s"})",
           R"({"version":"0.2.0","url":"https://x"})",
           R"({"version":"soon","url":"https://x","signature":"s"})",
           R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
           R"({"version":1,"url":"https://x","signature":"s"})",
           R"([])",
           "<html>",
       }) {
    EXPECT_THROW(parse_release(bad, platform), Error) << bad;
  }
}

TEST(UpdateRecord, EndpointPlaceholders) {
  const std::string url =
      endpoint_url("https://c.example/api/update/{{target}}/{{current_version}}", "0.1.3");
  EXPECT_EQ(url, "https://c.example/api/update/linux/0.1.3");
  EXPECT_EQ(endpoint_url("https://c/{{target}}-{{arch}}", "1.0.0"), "https://c/" + platform_name());
}

TEST(UpdateInstall, ReplacesTheProgramAndKeepsItsMode) {
  TempDir dir;
  const auto program = dir / "korvanel";
  write_text(program, "old program");
  // The mode is set explicitly to 0750 so that a replacement created with some default mode would
  // show up in the check below.
  ASSERT_EQ(::chmod(program.c_str(), 0750), 0);
  install_program_file(program, "new program");
  EXPECT_EQ(read_text(program), "new program");
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";

  // Empty content is refused before the program is touched, and a program that does not exist is
  // an error, not a fresh install.
  EXPECT_THROW(install_program_file(program, ""), Error);
  EXPECT_EQ(read_text(program), "new program");
  EXPECT_THROW(install_program_file(dir / "missing", "x"), Error);
}

TEST(UpdateInstall, AProgramInAFolderWeCannotWriteIsAnError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  TempDir dir;
  const auto folder = dir / "bin";
  const auto program = folder / "korvanel";
  write_text(program, "old");
  // Only the folder loses its write permission; the program file keeps its own, so the refusal has
  // to come from the folder.
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  try {
    install_program_file(program, "new");
    ADD_FAILURE() << "installed into a read-only folder";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("is not writable"), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_text(program), "old");
}

}  // namespace
}  // namespace korvanel::shell::update
