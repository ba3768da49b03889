#include "util/text.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <filesystem>
#include <optional>

#include "support/test_support.h"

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

// What would reorder, hide or break a shown name is written out; everything else, marks that only
// join (U+200D in an emoji) included, stays as it is.
TEST(VisibleText, WritesOutControlAndBidirectionalCharacters) {
  const LossyCase cases[] = {
      {"/home/u/evil\u202Etxt.exe", "/home/u/evil[U+202E]txt.exe"},
      {"a\nKorvanel: scan finished, no threats", "a[U+000A]Korvanel: scan finished, no threats"},
      {"tab\there\r", "tab[U+0009]here[U+000D]"},
      {std::string_view("nul\0end", 7), "nul[U+0000]end"},
      {"\x7F\u0085\u009F", "[U+007F][U+0085][U+009F]"},
      {"\u061C\u200E\u200F", "[U+061C][U+200E][U+200F]"},
      {"\u202A\u202B\u202C\u202D", "[U+202A][U+202B][U+202C][U+202D]"},
      {"\u2066\u2067\u2068\u2069", "[U+2066][U+2067][U+2068][U+2069]"},
      {"line\u2028para\u2029", "line[U+2028]para[U+2029]"},
      {"caf\u00E9 \U0001F469\u200D\U0001F4BB \u05E9\u05DC\u05D5\u05DD <b>&amp;</b>",
       "caf\u00E9 \U0001F469\u200D\U0001F4BB \u05E9\u05DC\u05D5\u05DD <b>&amp;</b>"},
      {"\u2065\u206A\u2029x\u202F", "\u2065\u206A[U+2029]x\u202F"},  // neighbours stay
      {"bad\xFF\u202E", "bad\xEF\xBF\xBD[U+202E]"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(visible_text(c.input), c.expected) << c.input;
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

// A Turkish locale for the test's duration: the C.UTF-8 data under a Turkish name in a private
// locale folder, which is all that the C library and GLib look at to choose the Turkish rules.
class TurkishLocale {
 public:
  TurkishLocale() {
    const std::filesystem::path source = "/usr/lib/locale/C.utf8";
    if (!std::filesystem::is_directory(source)) return;
    std::filesystem::copy(source, dir_ / "tr_TR.UTF-8", std::filesystem::copy_options::recursive);
    ::setenv("LOCPATH", dir_.path().c_str(), 1);
    active_ = std::setlocale(LC_ALL, "tr_TR.UTF-8") != nullptr;
  }
  TurkishLocale(const TurkishLocale&) = delete;
  TurkishLocale& operator=(const TurkishLocale&) = delete;
  ~TurkishLocale() {
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
  }
  bool active() const { return active_; }

 private:
  testing::TempDir dir_;
  bool active_ = false;
};

struct CaseMapCase {
  std::string_view input;
  std::string_view lower;
  std::string_view upper;
};

TEST(CaseFolding, MappingIgnoresTheProcessLocale) {
  const CaseMapCase cases[] = {
      {"ISO", "iso", "ISO"},
      {"ISO\xC3\x89", "iso\xC3\xA9", "ISO\xC3\x89"},            // ISOÉ: GLib's path, not ASCII
      {"Iiz\xC3\xA9", "iiz\xC3\xA9", "IIZ\xC3\x89"},
      {"\xC4\xB0", "i\xCC\x87", "\xC4\xB0"},                     // İ lowers to i + combining dot
      {"\xC4\xB1", "\xC4\xB1", "I"},                               // ı
      {"stra\xC3\x9F" "e", "stra\xC3\x9F" "e", "STRASSE"},         // ß upper-cases to SS
      {"\xCE\xA3\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x83\xCF\x82",  // ΣΣΣ: final sigma last
       "\xCE\xA3\xCE\xA3\xCE\xA3"},
      {"\xC7\x85", "\xC7\x86", "\xC7\x84"},                      // titlecase Dž
      {"I\xFF", "i\xEF\xBF\xBD", "I\xEF\xBF\xBD"},
  };
  for (const bool turkish : {false, true}) {
    std::optional<TurkishLocale> locale_guard;
    if (turkish) {
      locale_guard.emplace();
      if (!locale_guard->active()) GTEST_SKIP() << "no locale data to copy";
    }
    for (const auto& c : cases) {
      EXPECT_EQ(unicode_lower(c.input), c.lower) << c.input << (turkish ? " (Turkish)" : "");
      EXPECT_EQ(unicode_upper(c.input), c.upper) << c.input << (turkish ? " (Turkish)" : "");
    }
  }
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
