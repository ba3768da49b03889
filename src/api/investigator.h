// The file investigator: every detection layer's findings for one file, side by side, with an
// overall verdict. A read-only inspection: no exclusions, no scan cache, no history, no events,
// no severity escalation.
//
// The analysis runs on the caller's thread and holds no lock; it shares only the signature
// database snapshot and the compiled rules, both read-only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/ml_classifier.h"
#include "scanner/pe_analysis.h"
#include "scanner/yara_rules.h"
#include "signatures/signature_db.h"
#include "util/json.h"

namespace korvanel::api::investigator {

inline constexpr std::uint64_t INVESTIGATOR_MAX_FILE_BYTES = 262'144'000;
inline constexpr std::uint32_t INVESTIGATOR_PE_SUSPICIOUS_SCORE = 50;
inline constexpr std::uint32_t INVESTIGATOR_ML_SUSPICIOUS_SCORE = 65;

enum class InvestigatorVerdict { Clean, Suspicious, Malicious, Unknown };

struct FileMeta {
  std::string path;
  std::string filename;
  std::uint64_t size_bytes = 0;
  std::int64_t modified_unix = 0;
  std::optional<std::string> extension;
  bool is_pe = false;
};

// What the layers found; the verdict is decided from this alone.
struct Findings {
  std::string sha256;
  std::optional<signatures::SignatureEntry> signature;
  std::vector<yara::YaraMatch> yara_matches;
  std::optional<pe_analysis::PeHeuristicResult> pe;  // present when the heuristic gave a result
  bool ml_analyzed = false;
  std::optional<ml::ClassifierResult> ml;
  bool yara_whole = true;  // false when the YARA scan stopped before the file's end
};

struct Verdict {
  InvestigatorVerdict verdict = InvestigatorVerdict::Unknown;
  std::string summary;
};

// The first verdict rule that holds (signature match; a critical or high rule; heuristic scores;
// any rule; a YARA scan that stopped early is unknown; a complete analysis; otherwise unknown).
Verdict decide(const FileMeta& meta, const Findings& findings);

// "Clean", "Suspicious", "Malicious" or "Unknown".
std::string_view serialize_verdict(InvestigatorVerdict verdict);

// {"analyzed", "result"}: the classifier layer.
Json serialize_ml_layer(bool analyzed, const std::optional<ml::ClassifierResult>& result);

// The whole report, keys in their fixed order.
Json build_report(const FileMeta& meta, const Findings& findings, const Verdict& verdict,
                  std::uint64_t elapsed_ms);

// The analyze_file command. Throws Error with the OS text when the file cannot be inspected, or
// "file is N MB; investigator skips files over 250 MB".
Json analyze_file(const std::string& path);

}  // namespace korvanel::api::investigator
