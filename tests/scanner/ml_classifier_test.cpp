/*
 * Checks the heuristic classifier from its smallest parts up to whole images. Entropy values and
 * the mapping from points to verdict come first, then the extractors that append features to a
 * list, fed with sections or bytes whose ratios are known exactly. The last group builds complete
 * PE images for classify_bytes, which runs the extractors and scores what they found. Many inputs
 * sit right at a threshold, so changing a weight, a limit or a message text means changing the
 * expectations here as well.
 */
#include "scanner/ml_classifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "scanner/pe_builder.h"
#include "util/json.h"

namespace korvanel::testing {
namespace {

using ml::Feature;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A fixed clock in Unix seconds. The timestamp rule compares an image's stamp with the time passed
// in, so results do not depend on the day the tests run.
constexpr std::uint64_t kNow = 1'700'000'000;

// Order and repeats are kept, so comparing the result also checks the order in which features were
// added.
std::vector<std::string> categories(const std::vector<Feature>& features) {
  std::vector<std::string> out;
  for (const Feature& f : features) out.push_back(f.category);
  return out;
}

// The features one extractor adds for `bytes`.
template <typename Extractor>
std::vector<Feature> run(Extractor extractor, std::string_view bytes) {
  std::vector<Feature> out;
  extractor(bytes, out);
  return out;
}

MATCHER_P3(IsFeature, category, detail, points, "") {
  return arg.category == category && arg.detail == detail && arg.points == points;
}

TEST(ShannonEntropy, KnownDistributions) {
  EXPECT_EQ(ml::shannon_entropy(""), 0.0);
  EXPECT_EQ(ml::shannon_entropy("aaaa"), 0.0);
  // Two symbols with probability 1/2 give 2 * (1/2 * 1) = 1 bit. Powers of two have exact
  // logarithms, so such a value can be compared with EXPECT_EQ.
  EXPECT_EQ(ml::shannon_entropy("abab"), 1.0);
  EXPECT_EQ(ml::shannon_entropy(uniform_bytes(1024)), 8.0);
  // The section test below relies on this being exactly 7.5, the limit between the two bands of
  // the maximum.
  EXPECT_EQ(ml::shannon_entropy(mixed_bytes(128)), 7.5);
  EXPECT_EQ(ml::shannon_entropy(mixed_bytes(64, 3)), 7.25);
}

TEST(ClassifierScore, VerdictAndClampFollowTheRawSum) {
  struct Case {
    std::vector<std::int32_t> points;
    ml::ClassifierVerdict verdict;
    int score;
  };
  using V = ml::ClassifierVerdict;
  // The bands start at 40 and 65: 30 + 10 = 40 is already Suspicious, 60 + 4 = 64 still is, and 60
  // + 5 = 65 is LikelyMalicious. The reported score is held to 0..100, so 100 + 30 = 130 gives 100
  // and -5 gives 0.
  const Case cases[] = {
      {{}, V::Benign, 0},
      {{39}, V::Benign, 39},
      {{30, 10}, V::Suspicious, 40},
      {{60, 4}, V::Suspicious, 64},
      {{60, 5}, V::LikelyMalicious, 65},
      {{100, 30}, V::LikelyMalicious, 100},
      {{-5}, V::Benign, 0},
  };
  for (const Case& c : cases) {
    std::vector<Feature> features;
    for (const std::int32_t p : c.points) features.push_back({"x", "", p});
    const ml::ClassifierResult result = ml::score_features(features);
    EXPECT_EQ(result.verdict, c.verdict) << c.score;
    EXPECT_EQ(result.score, c.score);
    EXPECT_EQ(result.model_version, "heuristic-v2");
    EXPECT_EQ(result.feature_breakdown.size(), c.points.size());
  }
}

TEST(ClassifierScore, JsonKeepsTheKeyOrder) {
  const ml::ClassifierResult result =
      ml::score_features({{"entropy.max", "max section entropy 7.25", 8},
                          {"signature.unsigned", "no Authenticode signature", 3}});
  // The text is compared as a whole, because a parsed object would not show a changed key order.
  // Within a feature the points come before the detail, unlike in the initializers above.
  EXPECT_EQ(ml::to_json(result).dump(),
            R"({"score":11,"verdict":"Benign","feature_breakdown":[)"
            R"({"category":"entropy.max","points":8,"detail":"max section entropy 7.25"},)"
            R"({"category":"signature.unsigned","points":3,"detail":"no Authenticode signature"}],)"
            R"("model_version":"heuristic-v2"})");
  EXPECT_EQ(ml::verdict_text(ml::ClassifierVerdict::LikelyMalicious), "LikelyMalicious");
  EXPECT_EQ(ml::verdict_text(ml::ClassifierVerdict::Suspicious), "Suspicious");
}

TEST(TopFeatures, HighestFirstStableAtMostFiveAndPositiveOnly) {
  EXPECT_THAT(ml::top_features({{"entropy.max", "", 22},
                                {"sections.packer", "", 25},
                                {"strings.powershell_encoded", "", 18}}),
              ElementsAre("sections.packer=25", "entropy.max=22", "strings.powershell_encoded=18"));
  // zero and neg fall away first, leaving six features for five places. a stays before b because
  // both have 10, and d takes the last place from f, which also has 1 but comes later.
  EXPECT_THAT(ml::top_features({{"a", "", 10},
                                {"zero", "", 0},
                                {"b", "", 10},
                                {"neg", "", -3},
                                {"c", "", 12},
                                {"d", "", 1},
                                {"e", "", 2},
                                {"f", "", 1}}),
              ElementsAre("c=12", "a=10", "b=10", "e=2", "d=1"));
  EXPECT_THAT(ml::top_features({{"zero", "", 0}}), IsEmpty());
}

TEST(SectionEntropyFeature, MaximumMeanAndCount) {
  const auto run_sections = [](std::vector<std::pair<std::string, std::string>> sections) {
    std::vector<pe::Section> table;
    for (auto& [name, data] : sections) {
      pe::Section s;
      s.name = name;
      s.entropy = ml::shannon_entropy(data);
      table.push_back(s);
    }
    // A section that maps no bytes from the file is not measured and counts for nothing.
    table.push_back(pe::Section{});
    std::vector<Feature> out;
    ml::feature_section_entropy(table, out);
    return out;
  };

  // One section above 7.5: the maximum and the mean, but no count (needs two above 7.0).
  EXPECT_THAT(run_sections({{".a", uniform_bytes(512)}}),
              ElementsAre(IsFeature("entropy.max",
                                    "section '.a' entropy 8.00 (likely packed/encrypted)", 22),
                          IsFeature("entropy.mean", "mean section entropy 8.00", 10)));
  // Equal maxima: the later section is named.
  EXPECT_THAT(run_sections({{".a", uniform_bytes(256)}, {".b", uniform_bytes(512)}}),
              ElementsAre(IsFeature("entropy.max",
                                    "section '.b' entropy 8.00 (likely packed/encrypted)", 22),
                          IsFeature("entropy.mean", "mean section entropy 8.00", 10),
                          IsFeature("entropy.high_count", "2 sections with entropy > 7.0", 8)));
  // Exactly 7.5 is the lower band; the mean of 7.5 and 1.0 is low.
  EXPECT_THAT(run_sections({{".a", mixed_bytes(128)}, {".b", "abab"}}),
              ElementsAre(IsFeature("entropy.max", "max section entropy 7.50", 8)));
  // 7.25 is in the lower band of the maximum, for 8 points, yet high enough for the mean, and two
  // sections above 7.0 meet the count.
  EXPECT_THAT(run_sections({{".a", mixed_bytes(64)}, {".b", mixed_bytes(64)}}),
              ElementsAre(IsFeature("entropy.max", "max section entropy 7.25", 8),
                          IsFeature("entropy.mean", "mean section entropy 7.25", 10),
                          IsFeature("entropy.high_count", "2 sections with entropy > 7.0", 8)));
  EXPECT_THAT(run_sections({{".a", "abab"}}), IsEmpty());
  // The table still holds the unmeasured section the helper adds, so there is no value to take a
  // mean of and nothing may be reported.
  EXPECT_THAT(run_sections({}), IsEmpty());
}

// `count` copies of byte `value`.
std::string bytes_of(std::size_t count, int value) {
  return std::string(count, static_cast<char>(value));
}

TEST(HistogramFeature, RandomLikeContent) {
  // The counts are chosen for a file of 1,000 bytes, so one byte is 0.1%: 768 high bytes print as
  // 77%, 95 + 2 = 97 printable ones as 10%, and the 11 zeros, the most frequent value, as 1.1%.
  std::string bytes;
  for (int v = 0x80; v <= 0xff; ++v) bytes += bytes_of(6, v);  // 768 high bytes
  for (int v = 0x20; v <= 0x7e; ++v) bytes += bytes_of(1, v);  // 95 printable
  bytes += "AA";
  for (int v = 0x01; v <= 0x1f; ++v) bytes += bytes_of(4, v);  // 124 control bytes
  bytes += bytes_of(11, 0);                                    // the top count
  ASSERT_EQ(bytes.size(), 1000u);
  EXPECT_THAT(run(ml::feature_histogram, bytes),
              ElementsAre(IsFeature(
                  "histogram.packed_signature",
                  "high-byte ratio 77%, ascii ratio 10%, top1 byte 1.1% (random-like)", 12)));
  EXPECT_THAT(run(ml::feature_histogram, uniform_bytes(1024)), IsEmpty());  // 37% printable
}

TEST(HistogramFeature, ZeroPaddingNeedsMoreThan51200Bytes) {
  EXPECT_THAT(run(ml::feature_histogram, bytes_of(51'200, 'A')), IsEmpty());
  EXPECT_THAT(run(ml::feature_histogram, bytes_of(51'201, 'A')),
              ElementsAre(IsFeature("histogram.no_zero_padding",
                                    "zero-byte ratio only 0.00% (unusual for native PE)", 6)));
  // 1,000 zeros in 51,201 bytes are 1.95% and are reported; the 1,025 below, in a file of the same
  // size, are 2.002% and are not.
  EXPECT_THAT(run(ml::feature_histogram, bytes_of(50'201, 'A') + bytes_of(1'000, 0)),
              ElementsAre(IsFeature("histogram.no_zero_padding",
                                    "zero-byte ratio only 1.95% (unusual for native PE)", 6)));
  EXPECT_THAT(run(ml::feature_histogram, bytes_of(50'176, 'A') + bytes_of(1'025, 0)), IsEmpty());
}

// The first KiB, then one 4,096-byte window per letter: H high (entropy 8), L low (entropy 0),
// M middle (entropy 4).
std::string windows(std::string_view layout) {
  // These bytes belong to no window: four letters give 1,024 + 4 * 4,096 = 17,408 bytes, and the
  // extractor reports 4 of 4 windows. Starting the letters here keeps them aligned, so that no
  // window mixes two kinds of content.
  std::string bytes = bytes_of(1024, 'x');
  for (const char w : layout) {
    if (w == 'H') bytes += uniform_bytes(4096);
    if (w == 'L') bytes += bytes_of(4096, 0);
    if (w == 'M') {
      // 16 letters equally often give log2(16) = 4 bits, which counts as neither low nor high.
      for (int i = 0; i < 4096; ++i) bytes += static_cast<char>('a' + i % 16);
    }
  }
  return bytes;
}

TEST(ByteEntropyFeature, WindowsAndThresholds) {
  const std::string four_high = windows("HHHH");
  ASSERT_EQ(four_high.size(), 17'408u);
  // One byte less leaves three whole windows, and nothing is reported even though all three are
  // high.
  EXPECT_THAT(run(ml::feature_byte_entropy, four_high.substr(0, 17'407)), IsEmpty());
  EXPECT_THAT(run(ml::feature_byte_entropy, four_high),
              ElementsAre(IsFeature("byte_entropy.mostly_high",
                                    "100% of file in entropy >= 7 buckets (4 of 4 windows)", 14)));
  // A partial last window is ignored.
  EXPECT_THAT(run(ml::feature_byte_entropy, windows("MMMH") + uniform_bytes(4095)), IsEmpty());
  // 3 of 10 windows are high, which is the weaker band: 6 points and a text without window counts.
  // Together with 2 of 10 low windows it also meets the bimodal rule.
  EXPECT_THAT(
      run(ml::feature_byte_entropy, windows("HHHLLMMMMM")),
      ElementsAre(IsFeature("byte_entropy.mostly_high", "30% of file in entropy >= 7 buckets", 6),
                  IsFeature("byte_entropy.bimodal",
                            "bimodal: 20% low-entropy + 30% high-entropy windows "
                            "(stub+payload pattern)",
                            10)));
  EXPECT_THAT(run(ml::feature_byte_entropy, windows("HHHHHHLLLL")),
              ElementsAre(IsFeature("byte_entropy.mostly_high",
                                    "60% of file in entropy >= 7 buckets (6 of 10 windows)", 14),
                          IsFeature("byte_entropy.bimodal",
                                    "bimodal: 40% low-entropy + 60% high-entropy windows "
                                    "(stub+payload pattern)",
                                    10)));
  // Only a quarter high: neither rule.
  EXPECT_THAT(run(ml::feature_byte_entropy, windows("HMMM")), IsEmpty());
}

TEST(ByteEntropyFeature, AtMost4001WindowsAreRead) {
  // 5,001 windows in all. The first 4,001 hold 2,001 high and 2,000 low ones, and both shares
  // print as 50%. Reading on would give 3,001 of 5,001, or 60%, and so show that the cap was
  // passed.
  const std::string bytes =
      windows(std::string(2001, 'H') + std::string(2000, 'L') + std::string(1000, 'H'));
  EXPECT_THAT(
      run(ml::feature_byte_entropy, bytes),
      ElementsAre(IsFeature("byte_entropy.mostly_high",
                            "50% of file in entropy >= 7 buckets (2001 of 4001 windows)", 14),
                  IsFeature("byte_entropy.bimodal",
                            "bimodal: 50% low-entropy + 50% high-entropy windows "
                            "(stub+payload pattern)",
                            10)));
}

// The strings joined by zero bytes, so each is one printable run.
std::string strings_file(const std::vector<std::string>& strings) {
  std::string bytes;
  // This adds a char to a std::string, so the zero byte is really stored. As a string literal it
  // would count as an empty C string, and the strings would run together.
  for (const std::string& s : strings) bytes += '\0' + s;
  return bytes + '\0';
}

std::vector<std::string> repeated(std::size_t count, const std::string& s) {
  return std::vector<std::string>(count, s);
}

TEST(StringsFeature, Rules) {
  struct Case {
    const char* what;
    std::vector<std::string> strings;
    std::vector<std::string> details;  // "category|detail|points"
  };
  // Just long enough for the base64 rule, and with entropy 0 out of reach of the high-entropy
  // rule.
  const std::string b64(64, 'Q');
  const std::string high = "abcdefghijklmnopqrstuvwx";  // 24 distinct bytes, entropy 4.58
  // Many rows come in pairs around a limit. Keyword strings bring 4 points apiece up to 16, so
  // four and ten score the same while the text keeps the full count. A blob needs 64 bytes and
  // more than 95% base64 characters: 95 of 100 fail, 96 of 100 pass. Entropy is judged from 24
  // bytes on and needs 50 strings; URLs need ten. Keywords ignore case, the URL scheme does not.
  const Case cases[] = {
      {"six-byte keyword string",
       {"mshta."},
       {"strings.suspicious_keywords|1 suspicious shell/lolbin string(s)|4"}},
      {"five bytes are no string", {"mshta"}, {}},
      {"keywords ignore case",
       {"RUNDLL32 x", "run SchTasks now"},
       {"strings.suspicious_keywords|2 suspicious shell/lolbin string(s)|8"}},
      {"four keyword strings",
       repeated(4, "bcdedit /set"),
       {"strings.suspicious_keywords|4 suspicious shell/lolbin string(s)|16"}},
      {"ten keyword strings",
       repeated(10, "bcdedit /set"),
       {"strings.suspicious_keywords|10 suspicious shell/lolbin string(s)|16"}},
      {"encoded PowerShell",
       {"powershell.exe -enc SQBFAFgA"},
       {"strings.powershell_encoded|1 encoded PowerShell command(s)|18"}},
      {"PowerShell -e is also a keyword",
       {"PowerShell -e abc"},
       {"strings.powershell_encoded|1 encoded PowerShell command(s)|18",
        "strings.suspicious_keywords|1 suspicious shell/lolbin string(s)|4"}},
      {"-ep is not -e with a space", {"powershell.exe -ep bypass"}, {}},
      {"one base64 blob", {b64}, {"strings.base64_blobs|1 base64-like blob|4"}},
      {"two base64 blobs", {b64, b64}, {"strings.base64_blobs|2 large base64-like blob(s)|10"}},
      {"63 bytes are no blob", {b64.substr(1)}, {}},
      {"95% base64 characters are not enough", {std::string(95, 'Q') + "!!!!!"}, {}},
      {"96% are", {std::string(96, 'Q') + "!!!!"}, {"strings.base64_blobs|1 base64-like blob|4"}},
      {"49 high-entropy strings", repeated(49, high), {}},
      {"50 high-entropy strings",
       repeated(50, high),
       {"strings.high_entropy|50 high-entropy strings (possible obfuscation)|8"}},
      {"23 bytes are too short for entropy", repeated(50, high.substr(1)), {}},
      {"nine URLs", repeated(9, "see https://x.test/a"), {}},
      {"ten URLs", repeated(10, "see http://x.test/a"), {"strings.urls|10 URL strings|4"}},
      {"upper-case scheme", repeated(10, "HTTP://x.test/a"), {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const Feature& f : run(ml::feature_strings, strings_file(c.strings))) {
      got.push_back(f.category + "|" + f.detail + "|" + std::to_string(f.points));
    }
    EXPECT_EQ(got, c.details) << c.what;
  }
}

TEST(StringsFeature, ExaminesAtMost20001StringsDrawnFromTheWholeFile) {
  // Up to 20,001 strings every one is examined: ten URLs after 19,991 fillers all count.
  std::vector<std::string> strings = repeated(19'991, "filler");
  // 19,991 + 10 = 20,001, exactly the cap. Ten is also the smallest number of URLs that is
  // reported, so skipping a single one would lose the feature.
  for (int i = 0; i < 10; ++i) strings.push_back("http://x.test/");
  EXPECT_THAT(categories(run(ml::feature_strings, strings_file(strings))),
              ElementsAre("strings.urls"));

  // Far more fillers early in the file take only their share: what the rest of the file holds
  // is still examined.
  std::vector<std::string> later = {"cmd.exe /c whoami", std::string(64, 'Q'),
                                    std::string(64, 'R')};
  // 50 strings here and ten URLs below are the least their rules accept, so a feature vanishes if
  // even one of its strings is passed over.
  for (int i = 0; i < 50; ++i) later.push_back("abcdefghijklmnopqrstuvwx" + std::to_string(i));
  for (int i = 0; i < 10; ++i) later.push_back("http://x.test/" + std::to_string(i));
  // 200,000 fillers of six bytes and a zero take about 1.4 MB, and the 0x90 bytes after them hold
  // no printable run. Examining the first 20,001 strings of the file would not get past the
  // fillers.
  const std::string padded = strings_file(repeated(200'000, "filler")) +
                             std::string(200'000, '\x90') + strings_file(later);
  EXPECT_THAT(categories(run(ml::feature_strings, padded)),
              ElementsAre("strings.suspicious_keywords", "strings.base64_blobs",
                          "strings.high_entropy", "strings.urls"));

  // However many strings the file holds, no more than 20,001 are examined.
  const auto flood = run(ml::feature_strings, strings_file(repeated(100'000, "mshta.")));
  ASSERT_EQ(flood.size(), 1u);
  // The detail starts with the number of matching strings, and stoul stops at the blank after it.
  // Since every string in this file matches, that number is how many were examined.
  const std::size_t examined = std::stoul(flood[0].detail);
  EXPECT_LE(examined, 20'001u);
  EXPECT_GT(examined, 19'900u);
}

// A string is a run of the bytes 0x20..0x7e: DEL and the other control bytes end one, and the
// run the file ends with is a string too.
TEST(StringsFeature, StringsEndAtEveryByteOutsideTheTextRangeAndAtTheEndOfTheFile) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> categories;
  };
  // Literals with zero bytes are given a length, since converting a plain literal would stop at
  // the first zero and leave an empty file. In the parted rows neither half is enough: the rule
  // needs powershell and its switch within one string.
  const Case cases[] = {
      {"a keyword ending the file", std::string("\x01\x02", 2) + "run rundll32",
       {"strings.suspicious_keywords"}},
      {"a file that is one keyword", "schtasks /create", {"strings.suspicious_keywords"}},
      {"PowerShell and its switch in one string", std::string("\0powershell -enc AAAA\0", 21),
       {"strings.powershell_encoded", "strings.suspicious_keywords"}},
      {"PowerShell and its switch parted by DEL", std::string("\0powershell\x7f-enc AAAA\0", 21),
       {}},
      {"parted by a tab", std::string("\0powershell\t-enc AAAA\0", 21), {}},
      {"parted by a high byte", std::string("\0powershell\x80-enc AAAA\0", 21), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(categories(run(ml::feature_strings, c.bytes)), c.categories) << c.what;
  }
  // Two keywords parted by DEL are two strings.
  const auto two = run(ml::feature_strings, std::string("\0cmd.exe /c\x7fschtasks\0", 21));
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].detail, "2 suspicious shell/lolbin string(s)");
}

// Where a part of the file holds more strings than its share, the share is spread over all of
// that part's strings, not taken from its start: the last one of the file's last part is examined.
TEST(StringsFeature, ASliceOfTheFileFullOfStringsGivesItsShareFromAllOverIt) {
  // 30,001 strings are more than the 20,001 that may be examined, so some have to be skipped.
  // Reading from the front would leave out rundll32, the last string and the only one that
  // matches.
  std::vector<std::string> strings = repeated(30'000, "filler");
  strings.push_back("rundll32 x");
  EXPECT_THAT(categories(run(ml::feature_strings, strings_file(strings))),
              ElementsAre("strings.suspicious_keywords"));
}

TEST(Classifier, PlainImageHasNoFeatures) {
  const auto result = ml::classify_bytes(build_pe(plain_pe()), kNow);
  ASSERT_TRUE(result);
  EXPECT_THAT(result->feature_breakdown, IsEmpty());
  EXPECT_EQ(result->verdict, ml::ClassifierVerdict::Benign);
  EXPECT_EQ(result->score, 0);
  EXPECT_EQ(result->model_version, "heuristic-v2");
}

TEST(Classifier, PackedImageRunsEveryExtractorInOrder) {
  PeLayout layout;
  // 4,294,967,280 is past kNow + 1,576,800,000 = 3,276,800,000, the latest stamp the header rule
  // accepts.
  layout.time_date_stamp = 0xfffffff0;
  layout.subsystem = 0;
  layout.size_of_code = 0;
  // 24 KiB of evenly spread bytes have entropy 8. The name is a packer's, and 0xE0000020 sets both
  // the write and the execute flag.
  SectionLayout packed = section("UPX1", uniform_bytes(4096 * 6), 0xE0000020);
  // 1,048,576 bytes in memory against 24,576 in the file is more than four times as much, which
  // triggers the blow-up rule.
  packed.virtual_size = 0x100000;
  layout.sections.push_back(packed);
  SectionLayout zero = section("UPX0", "");
  zero.virtual_size = 0x10000;
  layout.sections.push_back(zero);
  // Two names reach the injection rule's minimum, and a total of two imports is also fewer than
  // the five that pass as normal.
  layout.imports.push_back({"KERNEL32.dll", {"VirtualAlloc", "WriteProcessMemory"}, {}});
  // The strings rule reads the raw file, so text outside the sections counts too.
  layout.overlay = strings_file({"powershell -enc AAAA"});
  const auto result = ml::classify_bytes(build_pe(layout), kNow);
  ASSERT_TRUE(result);
  EXPECT_THAT(categories(result->feature_breakdown),
              ElementsAre("entropy.max", "byte_entropy.mostly_high", "imports.injection",
                          "strings.powershell_encoded", "strings.suspicious_keywords",
                          "strings.high_entropy", "sections.packer", "sections.zero_raw_size",
                          "sections.wx", "sections.vsize_blowup", "imports.count_low",
                          "header.future_timestamp", "header.subsystem", "header.no_code",
                          "signature.unsigned"));
  EXPECT_EQ(result->verdict, ml::ClassifierVerdict::LikelyMalicious);
  // The fifteen features add up to 174 points, which the clamp brings down to 100.
  EXPECT_EQ(result->score, 100);
  // Ties go by extraction order: imports.injection precedes the PowerShell feature at 18, and
  // byte_entropy.mostly_high takes the fifth place from sections.wx, which also has 14.
  EXPECT_THAT(ml::top_features(result->feature_breakdown),
              ElementsAre("sections.packer=25", "entropy.max=22", "imports.injection=18",
                          "strings.powershell_encoded=18", "byte_entropy.mostly_high=14"));
}

TEST(Classifier, OrdinalImportsAreCountedButMatchNothing) {
  PeLayout layout = plain_pe();
  // Replaces the plain image's imports, so these three ordinals are the whole count. They have no
  // name to look up in the categories.
  layout.imports = {{"WS2_32.dll", {}, {4, 16, 23}}};
  const auto result = ml::classify_bytes(build_pe(layout), kNow);
  ASSERT_TRUE(result);
  EXPECT_THAT(result->feature_breakdown,
              ElementsAre(IsFeature("imports.count_low", "only 3 imports (suspiciously few)", 10)));
}

// A library is scored for what it takes from others, not for what it provides: kernel32
// imports its own functions from the layers below it or forwards them there.
TEST(Classifier, ImportsALibraryProvidesItselfAreNotScored) {
  // The injection rule needs two of these, so a row is scored if at least two remain once the
  // exported names are taken out.
  const std::vector<std::string> injection = {"VirtualAlloc", "WriteProcessMemory",
                                              "CreateRemoteThread"};
  struct Case {
    const char* what;
    std::vector<ExportEntry> exports;
    bool scored;
  };
  // Exporting one of the three still leaves two, which is enough. A forwarder counts as providing
  // the function just as an implementation does.
  const Case cases[] = {
      {"exports nothing", {}, true},
      {"implements them",
       {{"VirtualAlloc", ""}, {"WriteProcessMemory", ""}, {"CreateRemoteThread", ""}},
       false},
      {"forwards them under their names",
       {{"VirtualAlloc", "KERNELBASE.VirtualAlloc"},
        {"WriteProcessMemory", "KERNELBASE.WriteProcessMemory"},
        {"CreateRemoteThread", "KERNELBASE.CreateRemoteThread"}},
       false},
      {"implements one of them", {{"VirtualAlloc", ""}}, true},
  };
  for (const Case& c : cases) {
    PeLayout layout = plain_pe();
    layout.characteristics |= 0x2000;
    layout.imports.push_back({"ntdll.dll", injection, {}});
    layout.exports = c.exports;
    const auto result = ml::classify_bytes(build_pe(layout), kNow);
    ASSERT_TRUE(result) << c.what;
    const auto names = categories(result->feature_breakdown);
    EXPECT_EQ(std::count(names.begin(), names.end(), "imports.injection"), c.scored ? 1 : 0)
        << c.what;
  }
}

TEST(Classifier, ContentThatIsNotAPeGivesNoResult) {
  std::string bytes = build_pe(plain_pe());
  // Overwrites the signature and leaves the rest of a valid image in place, so the signature alone
  // decides.
  put_u32(bytes, kPeOffset, 0x00004c45);  // "EL\0\0"
  EXPECT_FALSE(ml::classify_bytes(bytes, kNow));
  EXPECT_FALSE(ml::classify_bytes("MZ", kNow));
}

}  // namespace
}  // namespace korvanel::testing
