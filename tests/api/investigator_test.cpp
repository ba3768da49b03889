/*
 * Checks how the investigator turns the findings of the scan layers into a verdict with a summary,
 * and the JSON report it gives for real files. The verdict cases read no file: each lists what the
 * layers found, `inspected` turns that into Findings with the scanner's own hit functions, and
 * `decide` is run on the result. The report tests write small files into a temporary folder and
 * pass their paths to `analyze_file`. Refusals arrive as a thrown Error, which `analyze_error`
 * turns into text to compare.
 */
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

// The SHA-256 of no bytes at all. It is the true digest in the empty-file test and a mere filler
// for the readable files of the verdict cases.
constexpr std::string_view kEmptySha =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using scanner::FileStanding;
using scanner::PeLayersEnd;

// Only a label for the hits; the verdict cases never open it.
constexpr std::string_view kPath = "/tmp/sample";

// A classifier result with the verdict split between 64 and 65: 65 gives LikelyMalicious, 64 and
// everything below gives Suspicious.
ml::ClassifierResult classifier(std::uint8_t score) {
  ml::ClassifierResult r;
  r.score = score;
  r.model_version = "heuristic-v2";
  r.verdict =
      score > 64 ? ml::ClassifierVerdict::LikelyMalicious : ml::ClassifierVerdict::Suspicious;
  return r;
}

// What the pipeline's layers make of a file with these findings: their hits, in layer order.
struct Layers {
  std::optional<signatures::SignatureEntry> signature{};
  std::vector<yara::YaraMatch> rules{};
  // Empty means the PE layer gave no result, which differs from a score too low to be a hit.
  std::optional<std::uint32_t> pe_score{};
  std::optional<std::uint8_t> ml_score{};
  FileStanding standing = FileStanding::Judged;
  bool yara_whole = true;
  PeLayersEnd pe_layers = PeLayersEnd::NotRun;
  // Holds the heuristic hits back while their scores stay in the findings.
  bool installed_unchanged = false;
  // The reason a read failed; when empty, the summary ends without one.
  std::string unread{};
};

// Builds the Findings a scan would hand to `decide`. Hits go in layer order: signature, YARA rules
// as listed, PE, classifier. Whether a score is a hit at all is left to the scanner's functions,
// so the thresholds tested are the ones a scan uses.
Findings inspected(const Layers& l) {
  Findings f;
  f.outcome.standing = l.standing;
  // A file that could not be read has no digest, and its hits would carry the empty one too.
  f.layers.sha256 = l.standing == FileStanding::Unreadable ? "" : std::string(kEmptySha);
  f.layers.unread = l.unread;
  const std::string sha = f.layers.sha256;
  f.layers.signature = l.signature;
  if (l.signature) f.outcome.hits.push_back(scanner::signature_hit(kPath, sha, *l.signature));
  f.layers.yara_matches = l.rules;
  f.layers.yara_whole = l.yara_whole;
  for (const auto& match : l.rules) f.outcome.hits.push_back(scanner::yara_hit(kPath, sha, match));
  f.layers.pe_layers = l.pe_layers;
  f.layers.installed_unchanged = l.installed_unchanged;
  // Collected apart from the other hits, because they are dropped as a group for an unchanged
  // installed file.
  std::vector<scanner::ThreatHit> heuristic;
  if (l.pe_score) {
    f.layers.pe = pe_analysis::PeHeuristicResult{{"a reason"}, *l.pe_score};
    // A score under the threshold yields no hit: 49 adds nothing here, while 55 does.
    if (auto hit = scanner::pe_hit(kPath, sha, *f.layers.pe)) heuristic.push_back(*hit);
  }
  if (l.ml_score) {
    f.layers.ml = classifier(*l.ml_score);
    if (auto hit = scanner::classifier_hit(kPath, sha, *f.layers.ml)) heuristic.push_back(*hit);
  }
  // With PE 80 and ML 90 on an installed file, both results stay in `layers` but `hits` remains
  // empty, and the verdict is Clean. Signature and YARA hits, added above, are not held back.
  if (!l.installed_unchanged) {
    f.outcome.hits.insert(f.outcome.hits.end(), heuristic.begin(), heuristic.end());
  }
  return f;
}

// The name and severity are what the summaries depend on; the description is a fixed filler.
yara::YaraMatch rule(std::string name, std::string severity) {
  return {std::move(name), std::move(severity), "d"};
}

// Several cases satisfy more than one rule, to pin their order: a signature wins over a critical
// YARA rule, and a low rule still decides on a file that was not fully scanned. With PE 60, ML 70
// and a low rule the classifier makes it Malicious, and the summary lists all three.
TEST(InvestigatorVerdictRules, FirstMatchingRuleWins) {
  // An empty family field is reported as 'Unknown' in the summary.
  const signatures::SignatureEntry high_no_family{"", "High", std::nullopt};
  const signatures::SignatureEntry eicar{"EICAR-Test-File", "Test", "EICAR"};
  const struct {
    const char* name;
    Layers layers;
    InvestigatorVerdict verdict;
    const char* summary;
  } cases[] = {
      {"signature beats rules",
       {.signature = eicar, .rules = {rule("X", "critical")}},
       InvestigatorVerdict::Malicious,
       "Hash matches known malware family 'EICAR' (severity: Test)"},
      {"entry without family",
       {.signature = high_no_family},
       InvestigatorVerdict::Malicious,
       "Hash matches known malware family 'Unknown' (severity: High)"},
      {"high rule names every rule",
       {.rules = {rule("Dropper", "medium"), rule("Loader", "HIGH")}},
       InvestigatorVerdict::Malicious,
       "YARA rule(s) matched at HIGH severity: Dropper, Loader"},
      {"pe hit with a low rule",
       {.rules = {rule("L", "low")}, .pe_score = 55},
       InvestigatorVerdict::Suspicious,
       "Suspicious heuristics: PE risk score 55, 1 low-severity YARA hit(s)"},
      {"pe hit alone",
       {.pe_score = 55},
       InvestigatorVerdict::Suspicious,
       "Suspicious heuristics: PE risk score 55"},
      {"pe 49", {.pe_score = 49}, InvestigatorVerdict::Clean, "No detections from any layer."},
      {"ml 64", {.ml_score = 64}, InvestigatorVerdict::Clean, "No detections from any layer."},
      // Every scan reports the classifier's hit as high.
      {"ml 65",
       {.ml_score = 65},
       InvestigatorVerdict::Malicious,
       "Heuristics judge the file likely malicious: ML score 65 (heuristic-v2)"},
      {"both heuristics and a rule",
       {.rules = {rule("L", "low")}, .pe_score = 60, .ml_score = 70},
       InvestigatorVerdict::Malicious,
       "Heuristics judge the file likely malicious: PE risk score 60, ML score 70 (heuristic-v2), "
       "1 low-severity YARA hit(s)"},
      {"low rule only",
       {.rules = {rule("A", "low"), rule("B", "Suspicious")}},
       InvestigatorVerdict::Suspicious,
       "2 low-severity YARA hit(s)"},
      {"not read whole",
       {.standing = FileStanding::Unreadable},
       InvestigatorVerdict::Unknown,
       "Unable to analyse file."},
      {"a read that failed says why",
       {.standing = FileStanding::Unreadable, .unread = "Input/output error (os error 5)"},
       InvestigatorVerdict::Unknown,
       "Unable to analyse file: Input/output error (os error 5)."},
      {"an image whose sections could not be read again",
       {.standing = FileStanding::NotFullyScanned, .pe_layers = PeLayersEnd::ImageUnreadable},
       InvestigatorVerdict::Unknown,
       "No detections from the signature and YARA layers; the PE layers could not read the "
       "file."},
      {"an image too large for the PE layers",
       {.standing = FileStanding::NotFullyScanned, .pe_layers = PeLayersEnd::ImageTooLarge},
       InvestigatorVerdict::Unknown,
       "No detections from the signature and YARA layers; the PE layers read images of at most "
       "50 MB."},
      {"a YARA scan that stopped early is not clean",
       {.standing = FileStanding::NotFullyScanned, .yara_whole = false},
       InvestigatorVerdict::Unknown,
       "No detections so far; the YARA layer stopped before the end of the file."},
      {"a hit decides on a file not fully scanned",
       {.rules = {rule("A", "low")},
        .standing = FileStanding::NotFullyScanned,
        .pe_layers = PeLayersEnd::ImageTooLarge},
       InvestigatorVerdict::Suspicious,
       "1 low-severity YARA hit(s)"},
      {"a score the pipeline holds back for an installed file",
       {.pe_score = 80, .ml_score = 90, .pe_layers = PeLayersEnd::Ran, .installed_unchanged = true},
       InvestigatorVerdict::Clean,
       "No detections: the package manager installed this file as it is, and the heuristic "
       "layers leave the system's own files alone."},
  };
  for (const auto& c : cases) {
    // Each case gets fresh findings, and the checks below do not stop the loop, so one run names
    // every case that fails.
    const Verdict v = decide(inspected(c.layers));
    EXPECT_EQ(v.verdict, c.verdict) << c.name;
    EXPECT_EQ(v.summary, c.summary) << c.name;
  }
}

// The message of the Error thrown for `path`. A file that is analysed after all gives
// "(analysed)", so a missing refusal shows up as a text mismatch.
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
  // The name keeps its case, while the extension below is lower-cased.
  EXPECT_EQ(report["meta"]["filename"], "REPORT.PDF");
  EXPECT_EQ(report["meta"]["extension"], "pdf");
  EXPECT_EQ(report["meta"]["is_pe"], false);
  EXPECT_EQ(report["hash"]["sha256"], kEmptySha);
  EXPECT_EQ(report["hash"]["md5"], nullptr);
  // A layer that did not run still has its object in the report, with `analyzed` false and empty
  // values, so a reader finds the same keys each time.
  EXPECT_EQ(json::dump_compact(report["pe"]), R"({"analyzed":false,"score":0,"signals":[]})");
  EXPECT_EQ(json::dump_compact(report["ml"]), R"({"analyzed":false,"result":null})");
  EXPECT_EQ(report["verdict"], "Clean");
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  // The order of the sections is part of the check, not only their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"meta", "hash", "yara", "pe", "ml", "verdict",
                                            "verdict_summary", "elapsed_ms"}));
}

TEST(AnalyzeFile, AnMzFileThatIsNotPeRunsTheClassifierWithoutResult) {
  TempDir dir;
  // The two letters MZ are enough for `is_pe`, but no PE image follows them. So `pe` is not
  // analysed, while the classifier counts as run and has a null result.
  write_text(dir / "fake.exe", "MZ this is no executable");
  const Json report = analyze_file((dir / "fake.exe").string());
  EXPECT_EQ(report["meta"]["is_pe"], true);
  EXPECT_EQ(report["pe"]["analyzed"], false);
  EXPECT_EQ(json::dump_compact(report["ml"]), R"({"analyzed":true,"result":null})");
  // A scan judges it clean: there is no image for the PE layers to judge.
  EXPECT_EQ(report["verdict"], "Clean");
  write_text(dir / "one", "M");
  // One byte is too short to hold the two-byte mark, even though it starts like it.
  EXPECT_EQ(analyze_file((dir / "one").string())["meta"]["is_pe"], false);
}

TEST(AnalyzeFile, ExtensionsFollowThePathRules) {
  TempDir dir;
  // Only the part after the last dot counts. A leading dot starts a name and no extension, so
  // `.profile` gives null, as a name without dots does; a trailing dot gives an empty string,
  // which is kept apart from null.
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
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so the
  // refusal has to come without waiting on it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(analyze_error((dir / "fifo").string()), "not a regular file");
  // This device never reaches an end of file, so reading it whole would not finish.
  EXPECT_EQ(analyze_error("/dev/zero"), "not a regular file");

  const auto big = dir / "big.bin";
  write_text(big, "");
  // One byte over the limit: 250 * 1024 * 1024 is 262,144,000. Truncating upwards sets the size
  // without writing that much data.
  ASSERT_EQ(::truncate(big.c_str(), 262'144'001), 0);
  // The size is rounded down to whole units of 1,048,576 bytes, so one byte over the limit still
  // reads as 250 MB.
  EXPECT_EQ(analyze_error(big.string()), "file is 250 MB; investigator skips files over 250 MB");
  ASSERT_EQ(::truncate(big.c_str(), 300'000'000), 0);
  // 300,000,000 / 1,048,576 is about 286.1, shown as 286.
  EXPECT_EQ(analyze_error(big.string()), "file is 286 MB; investigator skips files over 250 MB");
}

}  // namespace
}  // namespace korvanel::api::investigator
