#include "util/text.h"

#include <gtest/gtest.h>

namespace korvanel::text {
namespace {

struct LossyCase {
  std::string_view input;
  std::string_view expected;
};

TEST(LossyUtf8, ReplacesEachMaximalInvalidSequenceOnce) {
  const LossyCase cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},             // truncated 4-byte sequence: one mark
      {"\xF0\x9F\x98" "A", "\xEF\xBF\xBD" "A"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},     // overlong lead byte is never valid
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate half
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.input), c.expected) << c.input;
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.input;
  }
}

TEST(CaseFolding, AsciiComparisonLeavesOtherBytesExact) {
  EXPECT_TRUE(ascii_iequals("C:\\Users\\A\\Downloads", "c:\\users\\a\\downloads"));
  EXPECT_FALSE(ascii_iequals("abc", "abcd"));
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));  // É vs é: not ASCII
  EXPECT_EQ(ascii_lower("ÉXE"), "Éxe");
}

TEST(CaseFolding, UnicodeLowerHandlesNonAscii) {
  EXPECT_EQ(unicode_lower("TAR.GZ"), "tar.gz");
  EXPECT_EQ(unicode_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
  EXPECT_EQ(unicode_lower("\xCE\xA9"), "\xCF\x89");                    // Ω
  EXPECT_EQ(unicode_lower("A\xFF"), "a\xEF\xBF\xBD");
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("  \t a b \n"), "a b");
  EXPECT_EQ(trim("\xC2\xA0x\xE3\x80\x80"), "x");  // NO-BREAK SPACE, IDEOGRAPHIC SPACE
  EXPECT_EQ(trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // ZERO WIDTH SPACE is not White_Space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("\xFF "), "\xFF");
}

TEST(SplitWhiteSpace, RunsBetweenUnicodeWhiteSpace) {
  using Runs = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space("  a  bc\td\n"), (Runs{"a", "bc", "d"}));
  EXPECT_EQ(split_white_space("x\xE3\x80\x80y\xC2\xA0z"), (Runs{"x", "y", "z"}));
  EXPECT_EQ(split_white_space("\xFF\xFE q"), (Runs{"\xFF\xFE", "q"}));  // invalid bytes stay in a run
  EXPECT_EQ(split_white_space(" \t "), Runs{});
  EXPECT_EQ(split_white_space(""), Runs{});
}

struct ExtensionCase {
  std::string_view path;
  std::optional<std::string_view> extension;
};

TEST(Extension, FollowsPathRules) {
  const ExtensionCase cases[] = {
      {"setup.EXE", "EXE"},
      {"/a/archive.exe.txt", "txt"},
      {"/a/dir.exe/file", std::nullopt},
      {".profile", std::nullopt},
      {"/home/u/.bashrc", std::nullopt},
      {"..foo", "foo"},
      {"name.", ""},
      {"..", std::nullopt},
      {"/a/b.c/", "c"},
      {"/a/b.c/.", "c"},
      {"noext", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extension(c.path), c.extension) << c.path;
}

TEST(PathText, ConvertsBytesWithoutTouchingSeparators) {
  EXPECT_EQ(path_text(std::filesystem::path("/tmp/a\xFF/b")), "/tmp/a\xEF\xBF\xBD/b");
  EXPECT_EQ(path_text(std::filesystem::path("rel//x")), "rel//x");
}

}  // namespace
}  // namespace korvanel::text
