#include "api/investigator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_support.h"
#include "util/error.h"

namespace korvanel::api::investigator {
namespace {

using korvanel::testing::TempDir;
using korvanel::testing::write_text;

constexpr std::string_view kEmptySha =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

yara::YaraMatch rule(std::string name, std::string severity) {
  return {std::move(name), std::move(severity), "d"};
}

ml::ClassifierResult classifier(std::uint8_t score) {
  ml::ClassifierResult r;
  r.score = score;
  r.model_version = "heuristic-v2";
  r.verdict = score > 64 ? ml::ClassifierVerdict::LikelyMalicious : ml::ClassifierVerdict::Suspicious;
  return r;
}

struct VerdictCase {
  const char* name;
  Findings findings;
  bool is_pe;
  InvestigatorVerdict verdict;
  const char* summary;
  std::uint64_t size = 0;
};

TEST(InvestigatorVerdictRules, FirstMatchingRuleWins) {
  const std::string sha(kEmptySha);
  const signatures::SignatureEntry high_no_family{"", "High", std::nullopt};
  const signatures::SignatureEntry eicar{"EICAR-Test-File", "Test", "EICAR"};
  const VerdictCase cases[] = {
      {"signature beats rules", {sha, eicar, {rule("X", "critical")}, {}, false, {}}, false,
       InvestigatorVerdict::Malicious, "Hash matches known malware family 'EICAR' (severity: Test)"},
      {"entry without family", {sha, high_no_family, {}, {}, false, {}}, false,
       InvestigatorVerdict::Malicious,
       "Hash matches known malware family 'Unknown' (severity: High)"},
      {"high rule names every rule", {sha, {}, {rule("Dropper", "medium"), rule("Loader", "HIGH")},
       {}, false, {}}, false, InvestigatorVerdict::Malicious,
       "YARA rule(s) matched at HIGH severity: Dropper, Loader"},
      {"pe score with a low rule", {sha, {}, {rule("L", "low")}, pe_analysis::PeHeuristicResult{{}, 55},
       true, {}}, true, InvestigatorVerdict::Suspicious,
       "Suspicious heuristics: PE risk score 55, 1 low-severity YARA hit(s)"},
      {"pe score alone", {sha, {}, {}, pe_analysis::PeHeuristicResult{{}, 55}, true, {}}, true,
       InvestigatorVerdict::Suspicious, "Suspicious heuristics: PE risk score 55"},
      {"pe 49", {sha, {}, {}, pe_analysis::PeHeuristicResult{{}, 49}, true, {}}, true,
       InvestigatorVerdict::Clean, "No detections from any layer."},
      {"ml 64", {sha, {}, {}, {}, true, classifier(64)}, true, InvestigatorVerdict::Clean,
       "No detections from any layer."},
      {"ml 65", {sha, {}, {}, {}, true, classifier(65)}, true, InvestigatorVerdict::Suspicious,
       "Suspicious heuristics: ML score 65 (heuristic-v2)"},
      {"low rule only", {sha, {}, {rule("A", "low"), rule("B", "Suspicious")}, {}, false, {}},
       false, InvestigatorVerdict::Suspicious, "2 low-severity YARA hit(s)"},
      {"nothing, no digest", {"", {}, {}, {}, false, {}}, false, InvestigatorVerdict::Unknown,
       "Unable to analyse file."},
      {"an executable the PE layers could not read", {sha, {}, {}, {}, true, {}}, true,
       InvestigatorVerdict::Unknown,
       "No detections from the signature and YARA layers; the PE layers could not read the "
       "file."},
      {"an executable too large for the PE layers", {sha, {}, {}, {}, true, {}}, true,
       InvestigatorVerdict::Unknown,
       "No detections from the signature and YARA layers; the PE layers read files of at most "
       "50 MB.",
       52'428'801},
      {"a YARA scan that stopped early is not clean", {sha, {}, {}, {}, false, {}, false},
       false, InvestigatorVerdict::Unknown,
       "No detections so far; the YARA layer stopped before the end of the file."},
      {"a rule still decides without the PE layers", {sha, {}, {rule("A", "low")}, {}, true, {}},
       true, InvestigatorVerdict::Suspicious, "1 low-severity YARA hit(s)"},
  };
  for (const auto& c : cases) {
    FileMeta meta;
    meta.is_pe = c.is_pe;
    meta.size_bytes = c.size;
    const Verdict v = decide(meta, c.findings);
    EXPECT_EQ(v.verdict, c.verdict) << c.name;
    EXPECT_EQ(v.summary, c.summary) << c.name;
  }
}

std::string analyze_error(const std::string& path) {
  try {
    analyze_file(path);
  } catch (const Error& e) {
    return e.what();
  }
  return "(analysed)";
}

TEST(AnalyzeFile, ReportsAnEmptyFileAsClean) {
  TempDir dir;
  write_text(dir / "REPORT.PDF", "");
  const Json report = analyze_file((dir / "REPORT.PDF").string());
  EXPECT_EQ(report["meta"]["filename"], "REPORT.PDF");
  EXPECT_EQ(report["meta"]["extension"], "pdf");
  EXPECT_EQ(report["meta"]["is_pe"], false);
  EXPECT_EQ(report["hash"]["sha256"], kEmptySha);
  EXPECT_EQ(report["hash"]["md5"], nullptr);
  EXPECT_EQ(json::dump_compact(report["pe"]), R"({"analyzed":false,"score":0,"signals":[]})");
  EXPECT_EQ(json::dump_compact(report["ml"]), R"({"analyzed":false,"result":null})");
  EXPECT_EQ(report["verdict"], "Clean");
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"meta", "hash", "yara", "pe", "ml", "verdict",
                                            "verdict_summary", "elapsed_ms"}));
}

TEST(AnalyzeFile, AnMzFileThatIsNotPeRunsTheClassifierWithoutResult) {
  TempDir dir;
  write_text(dir / "fake.exe", "MZ this is no executable");
  const Json report = analyze_file((dir / "fake.exe").string());
  EXPECT_EQ(report["meta"]["is_pe"], true);
  EXPECT_EQ(report["pe"]["analyzed"], false);
  EXPECT_EQ(json::dump_compact(report["ml"]), R"({"analyzed":true,"result":null})");
  EXPECT_EQ(report["verdict"], "Unknown");
  EXPECT_EQ(report["verdict_summary"],
            "No detections from the signature and YARA layers; the PE layers could not read the "
            "file.");
  write_text(dir / "one", "M");
  EXPECT_EQ(analyze_file((dir / "one").string())["meta"]["is_pe"], false);
}

TEST(AnalyzeFile, ExtensionsFollowThePathRules) {
  TempDir dir;
  for (const auto& [name, extension] : std::vector<std::pair<std::string, Json>>{
           {"archive.tar.gz", "gz"}, {".profile", nullptr}, {"name.", ""}, {"noext", nullptr}}) {
    write_text(dir / name, "x");
    EXPECT_EQ(analyze_file((dir / name).string())["meta"]["extension"], extension) << name;
  }
}

TEST(AnalyzeFile, RefusesWhatItCannotInspectPromptly) {
  TempDir dir;
  EXPECT_EQ(analyze_error((dir / "missing").string()), "No such file or directory (os error 2)");
  EXPECT_EQ(analyze_error(dir.path().string()), "Is a directory (os error 21)");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(analyze_error((dir / "fifo").string()), "not a regular file");
  EXPECT_EQ(analyze_error("/dev/zero"), "not a regular file");

  const auto big = dir / "big.bin";
  write_text(big, "");
  ASSERT_EQ(::truncate(big.c_str(), 262'144'001), 0);
  EXPECT_EQ(analyze_error(big.string()), "file is 250 MB; investigator skips files over 250 MB");
  ASSERT_EQ(::truncate(big.c_str(), 300'000'000), 0);
  EXPECT_EQ(analyze_error(big.string()), "file is 286 MB; investigator skips files over 250 MB");
}

}  // namespace
}  // namespace korvanel::api::investigator
